/*
 * Decides which stock actions the web view's context menu keeps, strips the others along with the
 * separators they strand, and writes a menu out as text. Every action not listed in
 * keeps_menu_action stays.
 */
#include "shell/context_menu.h"

#include <vector>

namespace lumeq::shell {

bool keeps_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK: return false;
    default: return true;
  }
}

bool strip_context_menu(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> doomed;
  bool after_separator = true;  // the start counts as one
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      // Removed actions leave after_separator unchanged, so a separator that follows only removed
      // items goes too. [Back, |, Copy, |, |, Reload] leaves [Copy, |], and the check below then
      // drops that last separator.
      if (after_separator) doomed.push_back(item);
      after_separator = true;
    } else if (!keeps_menu_action(webkit_context_menu_item_get_stock_action(item))) {
      doomed.push_back(item);
    } else {
      after_separator = false;
    }
  }
  // Items are removed only after the walk, so the list from webkit_context_menu_get_items is not
  // changed while it is being walked.
  for (auto* item : doomed) webkit_context_menu_remove(menu, item);
  guint n = webkit_context_menu_get_n_items(menu);
  // Doubled separators are already gone, so at most one can trail and a single check suffices.
  if (n > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, n - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0;
}

std::string context_menu_text(WebKitContextMenu* menu) {
  // Reffing the enum class makes it available to g_enum_get_value until the unref at the end. An
  // action the enum does not name prints as "custom".
  auto* actions = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  std::string text;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (!text.empty()) text += ' ';
    if (webkit_context_menu_item_is_separator(item)) {
      text += '|';
      continue;
    }
    const GEnumValue* v = g_enum_get_value(actions, webkit_context_menu_item_get_stock_action(item));
    text += v ? v->value_nick : "custom";
  }
  g_type_class_unref(actions);
  return text;
}

}  // namespace lumeq::shell
