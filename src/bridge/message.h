// The bridge's message reader. Its one job: the page's call, JSON text of
// {key, cmd, binary, args}, read fast in place (RapidJSON's SAX reader feeding
// an nlohmann document) and exactly as nlohmann's own reader would read it,
// refusing what could harm the host (nesting too deep) before anything copies it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumeq::bridge {

// Levels of lists and objects a bridge message may hold, its own braces
// included; far above what the page sends. A deeper one is refused before
// anything copies or writes it out, which is done recursively.
inline constexpr std::size_t kMaxBridgeNesting = 256;

// Makes JSON text fit for the reader. Puts U+FFFD in place of every lone UTF-16
// surrogate: an escape (\ud83d without its low half, or a low half alone) and
// the bytes a lenient UTF-16 to UTF-8 conversion leaves for one (or any other
// invalid UTF-8); a page's text cut in the middle of an emoji is stored, not
// refused. And writes again the few valid numbers the reader would refuse
// although they have a value (0e400), as the same number.
void settle_json_text(std::string& json_text);
// The same on a buffer, in place where the length stays; the fixed text when it does not.
std::optional<std::string> settle_json_text(char* json_text, std::size_t size);

// A JSON number's text as nlohmann's reader takes it, exactly (std::from_chars):
// an integer without fraction or exponent that fits 64 bits (unsigned unless
// negative), else the nearest double; nothing for a number beyond the largest double.
std::optional<nlohmann::json> read_json_number(std::string_view text);

struct BridgeMessage {
  std::optional<std::string> key;  // absent when missing or not a text
  std::optional<std::string> cmd;
  bool binary = false;
  nlohmann::json args;  // an object unless `binary`; missing or null args are {}
};

// The message, or "a bridge message must be an object" (or the nesting
// refusal). The text is read in
// place: its strings are unescaped into its own bytes, which it then no longer
// holds; `json_text[size]` must be its terminating NUL.
Result<BridgeMessage> parse_bridge_message(char* json_text, std::size_t size);
inline Result<BridgeMessage> parse_bridge_message(std::string json_text) {
  return parse_bridge_message(json_text.data(), json_text.size());
}

}  // namespace lumeq::bridge
