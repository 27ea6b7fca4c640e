/*
 * Serves the page's dialog calls with GTK: open and save through a native file chooser, and
 * message and confirm through a message box. Each call checks its arguments first and rejects the
 * reply at the first bad one. Otherwise it builds the dialog, moves the reply into a heap job tied
 * to the response signal, and returns without waiting. The response handler later takes the job
 * back, resolves the reply and ends the dialog. Paths chosen in a file dialog are granted through
 * the shared PathGrants before the page receives them.
 */
#include "services/dialog.h"

#include "common/ascii.h"
#include "common/handles.h"
#include "services/args.h"
#include "services/gtk_util.h"
#include "services/page_scripts.h"

namespace lumeq::services {

using nlohmann::json;

// Each ASCII letter becomes a bracket pair of both cases, and each glob special character is
// wrapped in brackets, so "t?x" gives "*.[tT][?][xX]". A lone "*" is returned as is and matches
// every name, with no "*." prefix.
std::string extension_pattern(const std::string& extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char ch : extension) {
    if (ascii_is_alpha(ch)) {
      pattern += '[';
      pattern += ascii_lower(ch);
      pattern += ascii_upper(ch);
      pattern += ']';
    } else if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') {
      pattern += '[';
      pattern += ch;
      pattern += ']';
    } else {
      pattern += ch;
    }
  }
  return pattern;
}

std::string DialogService::page_script() const { return dialog_page_script; }

// The bool picks the variant: open and save share file_dialog, while message and confirm share
// message_dialog.
void DialogService::call(const std::string& operation, const json& args, core::ReplyPtr reply) {
  if (operation == "open") return file_dialog(false, args, std::move(reply));
  if (operation == "save") return file_dialog(true, args, std::move(reply));
  if (operation == "message") return message_dialog(false, args, std::move(reply));
  if (operation == "confirm") return message_dialog(true, args, std::move(reply));
  reply->reject("the dialog service has no operation \"" + operation + "\"");
}

namespace {

struct FileDialogJob {
  core::ReplyPtr reply;
  std::shared_ptr<PathGrants> grants;
};

// Runs once, on the user's answer, and takes back the job allocated in file_dialog so it is freed
// on every path. Cancel, closing the dialog or a missing filename resolve null.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogJob> job(static_cast<FileDialogJob*>(data));
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GText file{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))}) {
      std::string path = file.get();
      // The grant comes before resolve, so the page can pass the path to the file service as soon
      // as it holds it.
      if (job->grants) job->grants->grant(path);
      result = path;
    }
  }
  job->reply->resolve(result);
  GObjectPtr<GtkNativeDialog> done(dialog);  // the reference taken at creation
}

// Absent or null filters add nothing. A non-list, a filter without a list of extensions, or an
// extension that is not text fails the whole call. A name that is not text is ignored.
Result<void> add_filters(GtkFileChooser* chooser, const json& args) {
  if (!args.contains("filters") || args["filters"].is_null()) return {};
  if (!args["filters"].is_array()) return fail(std::string("argument \"filters\" must be a list"));
  for (const auto& f : args["filters"]) {
    if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array())
      return fail(std::string("a filter needs a name and a list of extensions"));
    // Sinking the new filter's floating reference gives the holder a plain reference that it drops
    // at the end of the turn, after the chooser has taken its own.
    GObjectPtr<GtkFileFilter> filter(GTK_FILE_FILTER(g_object_ref_sink(gtk_file_filter_new())));
    if (f.contains("name") && f["name"].is_string())
      gtk_file_filter_set_name(filter.get(), f["name"].get<std::string>().c_str());
    for (const auto& ext : f["extensions"]) {
      if (!ext.is_string()) return fail(std::string("a filter's extensions must be texts"));
      gtk_file_filter_add_pattern(filter.get(), extension_pattern(ext.get<std::string>()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter.get());  // takes a reference of its own
  }
  return {};
}

}  // namespace

void DialogService::file_dialog(bool save, const json& args, core::ReplyPtr reply) {
  const std::string op = save ? "dialog:save" : "dialog:open";
  auto title = optional_text_arg(args, op, "title");
  if (!title) return reply->reject(title.error());
  auto default_path = optional_text_arg(args, op, "defaultPath");
  if (!default_path) return reply->reject(default_path.error());

  // main_window may be unset or may return null; the dialog then has no parent.
  GtkWindow* parent = options_.main_window ? options_.main_window() : nullptr;
  GObjectPtr<GtkFileChooserNative> dialog(gtk_file_chooser_native_new(
      title->value_or(save ? "Save File" : "Open File").c_str(), parent,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, save ? "_Save" : "_Open", "_Cancel"));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);

  auto filtered = add_filters(chooser, args);
  if (!filtered) return reply->reject(filtered.error());
  // An existing directory opens at that directory. For save, any other path opens its folder when
  // it has a slash and suggests its last part, so "/tmp/notes.txt" opens /tmp with notes.txt
  // filled in. For open, an existing file is selected, a missing one opens its folder, and a bare
  // name with no slash is ignored.
  if (*default_path && !(*default_path)->empty()) {
    const std::string& p = **default_path;
    GText dir{g_path_get_dirname(p.c_str())};
    GText base{g_path_get_basename(p.c_str())};
    const bool has_dir = p.find('/') != std::string::npos;
    if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      if (has_dir) gtk_file_chooser_set_current_folder(chooser, dir.get());
      gtk_file_chooser_set_current_name(chooser, base.get());
    } else if (has_dir) {
      if (g_file_test(p.c_str(), G_FILE_TEST_EXISTS))
        gtk_file_chooser_set_filename(chooser, p.c_str());
      else
        gtk_file_chooser_set_current_folder(chooser, dir.get());
    }
  }
  // Job and dialog are handed over only after every check has passed, so an early reject leaves
  // nothing allocated or shown.
  auto* job = new FileDialogJob{std::move(reply), options_.grants};
  // The response handler owns the dialog from here on.
  GtkFileChooserNative* shown = dialog.release();
  g_signal_connect(shown, "response", G_CALLBACK(on_file_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(shown));
}

namespace {

struct MessageJob {
  core::ReplyPtr reply;
  bool confirm;
};

// Only OK or Yes gives true; Cancel, closing the window or any other response gives false.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageJob> job(static_cast<MessageJob*>(data));
  if (job->confirm)
    job->reply->resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  else
    job->reply->resolve(nullptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

// message is required, while title and kind are optional.
void DialogService::message_dialog(bool confirm, const json& args, core::ReplyPtr reply) {
  const std::string op = confirm ? "dialog:confirm" : "dialog:message";
  auto message = text_arg(args, op, "message");
  if (!message) return reply->reject(message.error());
  auto title = optional_text_arg(args, op, "title");
  if (!title) return reply->reject(title.error());
  auto kind = optional_text_arg(args, op, "kind");
  if (!kind) return reply->reject(kind.error());

  GtkMessageType type = GTK_MESSAGE_INFO;
  // For confirm, kind is ignored. For message, any kind but warning or error, including none,
  // gives an info box.
  if (confirm)
    type = GTK_MESSAGE_QUESTION;
  else if (*kind == "warning")
    type = GTK_MESSAGE_WARNING;
  else if (*kind == "error")
    type = GTK_MESSAGE_ERROR;

  GtkWindow* parent = options_.main_window ? options_.main_window() : nullptr;
  // The text goes in as the argument of "%s", so any percent signs in it are shown rather than
  // read as format directives.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title->value_or("Lumeq").c_str());
  // Enter picks OK.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* job = new MessageJob{std::move(reply), confirm};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), job);
  gtk_widget_show(dialog);
}

}  // namespace lumeq::services
