// The web view's own context menu, as the program lets it show.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace lumeq::shell {

// Whether the menu keeps this action. Editing and copying stay (cut, copy,
// paste, select all, the input method's entries, copying a selection or an
// image); navigation goes (Back, Forward, Stop, Reload: a reload drops an open
// editor's text and a running turn), and so does every action on the address
// of a link or of a media element (open, open in a new window, download, copy
// the address): only a click takes a URL, to the system's handler.
bool keeps_menu_action(WebKitContextMenuAction action);

// Removes the actions the menu does not keep and the separators they leave
// doubled or at an end; true when nothing is left, so that no empty menu is shown.
bool strip_context_menu(WebKitContextMenu* menu);

// The actions of the menu by their short names ("copy", "go-back"), separators
// as "|", space-separated: what end-to-end tests read from the menu log.
std::string context_menu_text(WebKitContextMenu* menu);

}  // namespace lumeq::shell
