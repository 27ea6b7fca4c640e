/*
 * Repairs JSON text, then reads it into a BridgeMessage. replace_lone_surrogates puts U+FFFD for
 * lone surrogate escapes and invalid UTF-8, writing in place where lengths match and building a
 * longer copy only when a byte must grow. parse_bridge_message then parses whichever buffer
 * results in situ, with rapidjson's event reader. DocumentBuilder turns those events into an
 * nlohmann::json tree, from which the key, command, binary flag and args are taken.
 */
#include "shell/bridge_message.h"

#include "common/json_text.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <rapidjson/reader.h>

namespace lumeq::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at `at`, or -1.
long escape_unit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Builds the JSON value from the reader's events; a later duplicate key wins,
// and integers are unsigned unless negative, as nlohmann's own parser has them.
struct DocumentBuilder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DocumentBuilder> {
  nlohmann::json root;
  std::vector<nlohmann::json*> open;  // the containers being filled, innermost last
  std::string key;

  // Stores v where the innermost open container takes it: the root when none is open, the end of
  // an array, or the pending key of an object. Its address is returned so the Start handlers can
  // push it. Pointers in open stay valid because a container only gains items while it is
  // innermost, so nothing holding an open container grows meanwhile.
  nlohmann::json* put(nlohmann::json&& v) {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    nlohmann::json& into = *open.back();
    if (into.is_array()) {
      auto& items = into.get_ref<nlohmann::json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    nlohmann::json& slot = into.get_ref<nlohmann::json::object_t&>()[key];
    slot = std::move(v);
    return &slot;
  }
  bool Null() { return put(nullptr), true; }
  bool Bool(bool b) { return put(b), true; }
  bool Int(int i) { return put(static_cast<std::int64_t>(i)), true; }
  bool Uint(unsigned u) { return put(static_cast<std::uint64_t>(u)), true; }
  bool Int64(std::int64_t i) { return put(i), true; }
  bool Uint64(std::uint64_t u) { return put(u), true; }
  bool Double(double d) { return put(d), true; }
  bool String(const char* s, rapidjson::SizeType n, bool) { return put(std::string(s, n)), true; }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return key.assign(s, n), true; }
  bool StartObject() { return open.push_back(put(nlohmann::json::object())), true; }
  bool EndObject(rapidjson::SizeType) { return open.pop_back(), true; }
  bool StartArray() { return open.push_back(put(nlohmann::json::array())), true; }
  bool EndArray(rapidjson::SizeType) { return open.pop_back(), true; }
};

}  // namespace

std::optional<std::string> replace_lone_surrogates(char* data, std::size_t size) {
  const std::string_view s(data, size);
  std::string fixed;  // built only when invalid bytes change the length
  std::size_t flushed = 0;
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const long unit = escape_unit(s, i);
      if (unit < 0) {
        i += 2;  // a backslash, a quote and the other short escapes
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low = escape_unit(s, i + 6);
        // A high half followed at once by a low half is a valid pair and is left whole, all twelve
        // bytes.
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) std::memcpy(data + i + 2, "fffd", 4);  // same length: in place
      i += 6;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    bool surrogate = false;
    if (std::size_t n = utf8_sequence_length(s, i, surrogate)) {
      i += n;
      continue;
    }
    if (surrogate) {  // three bytes for three: in place
      std::memcpy(data + i, kReplacementCharacter.data(), 3);
      i += 3;
      continue;
    }
    // Any other invalid byte becomes the three-byte replacement, so the text grows from here. The
    // bytes since the last such spot are copied and one byte is consumed. In-place writes already
    // sit in data before their span is copied, so fixed carries them as well.
    fixed.append(s, flushed, i - flushed);
    fixed += kReplacementCharacter;
    flushed = ++i;
  }
  // flushed stays 0 only when nothing grew; the caller then uses its own buffer as changed in
  // place.
  if (flushed == 0) return std::nullopt;
  fixed.append(s, flushed, std::string_view::npos);
  return fixed;
}

void replace_lone_surrogates(std::string& s) {
  if (auto fixed = replace_lone_surrogates(s.data(), s.size())) s = std::move(*fixed);
}

Result<BridgeMessage> parse_bridge_message(char* text, std::size_t size) {
  std::optional<std::string> fixed = replace_lone_surrogates(text, size);
  char* in = fixed ? fixed->data() : text;
  DocumentBuilder builder;
  rapidjson::Reader reader;
  // The in-situ stream unescapes strings into in itself, so in must stay writable and alive until
  // the tree is built. When fixed is set, in is that string's own buffer.
  rapidjson::InsituStringStream stream(in);
  constexpr unsigned flags =
      rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
  // A NUL inside the text ends it early; what follows is not the message.
  if (std::strlen(in) != (fixed ? fixed->size() : size) || reader.Parse<flags>(stream, builder).IsError() ||
      !builder.root.is_object())
    return fail(std::string("a bridge message must be an object"));
  nlohmann::json& msg = builder.root;
  BridgeMessage out;
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    auto it = msg.find(name);
    if (it == msg.end() || !it->is_string()) return std::nullopt;
    // The text is moved out of msg, which belongs to this call alone, and each member is read
    // once.
    return std::move(it->get_ref<std::string&>());
  };
  out.key = text_member("key");
  out.cmd = text_member("cmd");
  if (auto b = msg.find("binary"); b != msg.end() && b->is_boolean()) out.binary = b->get<bool>();
  auto a = msg.find("args");
  // Missing args become {}. A null args also becomes {} unless the message is binary, in which
  // case it stays null.
  out.args = a != msg.end() ? std::move(*a) : nlohmann::json::object();
  if (!out.binary && out.args.is_null()) out.args = nlohmann::json::object();
  return out;
}

}  // namespace lumeq::shell
