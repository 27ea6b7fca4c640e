/* Two things a desktop does to the program's window, for the tests:
 *   x-window close WINDOW-ID   asks the window to close as a window manager's close
 *                              button does (a WM_DELETE_WINDOW message of the
 *                              WM_PROTOCOLS kind), which the program answers by
 *                              closing itself;
 *   x-window show NAME         shows a window of another program, of class NAME,
 *                              over the whole screen, until it is killed. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int close_window(Display *display, Window window) {
  XEvent event = {0};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return sent ? 0 : 1;
}

static int show_window(Display *display, char *name) {
  int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
                                      DisplayHeight(display, screen), 0, BlackPixel(display, screen),
                                      WhitePixel(display, screen));
  XClassHint hint = {name, name};
  XSetClassHint(display, window, &hint);
  XStoreName(display, window, name);
  XMapRaised(display, window);
  XSync(display, False);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
  }
}

int main(int argc, char **argv) {
  if (argc != 3 || (strcmp(argv[1], "close") != 0 && strcmp(argv[1], "show") != 0)) {
    fprintf(stderr, "usage: x-window close WINDOW-ID | x-window show NAME\n");
    return 2;
  }
  Display *display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  int status = strcmp(argv[1], "close") == 0 ? close_window(display, (Window)strtoul(argv[2], NULL, 0))
                                             : show_window(display, argv[2]);
  XCloseDisplay(display);
  return status;
}
