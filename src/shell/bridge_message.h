// Reading the page's bridge message: the JSON text of {key, cmd, binary, args}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumeq::shell {

// Puts U+FFFD in place of every lone UTF-16 surrogate in JSON text: an escape
// (\ud83d without its low half, or a low half alone) and the bytes a lenient
// UTF-16 to UTF-8 conversion leaves for one (or any other invalid UTF-8). A
// page's text cut in the middle of an emoji is stored, not refused.
void replace_lone_surrogates(std::string& json_text);
// The same on a buffer, in place where the length stays; the fixed text when it does not.
std::optional<std::string> replace_lone_surrogates(char* json_text, std::size_t size);

struct BridgeMessage {
  std::optional<std::string> key;  // absent when missing or not a text
  std::optional<std::string> cmd;
  bool binary = false;
  nlohmann::json args;  // an object unless `binary`; missing or null args are {}
};

// The message, or "a bridge message must be an object". The text is read in
// place: its strings are unescaped into its own bytes, which it then no longer
// holds; `json_text[size]` must be its terminating NUL.
Result<BridgeMessage> parse_bridge_message(char* json_text, std::size_t size);
inline Result<BridgeMessage> parse_bridge_message(std::string json_text) {
  return parse_bridge_message(json_text.data(), json_text.size());
}

}  // namespace lumeq::shell
