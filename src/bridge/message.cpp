#include "bridge/message.h"

#include "common/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <rapidjson/reader.h>

namespace lumeq::bridge {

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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<nlohmann::json> read_json_number(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.empty()) return std::nullopt;
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text[0] == '-') {
      std::int64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return nlohmann::json(v);
    } else {
      std::uint64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) return nlohmann::json(v);
    }
  }
  if (auto v = read_json_double(text)) return nlohmann::json(*v);
  return std::nullopt;  // beyond the largest double: refused, as nlohmann's reader refuses it
}

namespace {

// The number at `at` outside a string; returns where it ends. RapidJSON's
// reader refuses two kinds of valid number that have a value: a zero with an
// exponent beyond 308 ("0e400") and an integer part of more than 308 digits
// whose value still fits a double. Such a number is written again in place as
// the same double, shorter, and blanks fill the rest.
std::size_t settle_number(char* data, std::size_t size, std::size_t at) {
  std::size_t i = at;
  auto digits = [&] {
    const std::size_t start = i;
    bool zero = true;
    for (; i < size && is_digit(data[i]); ++i) zero = zero && data[i] == '0';
    return std::pair{i - start, zero};
  };
  if (data[i] == '-') ++i;
  const auto [int_digits, int_zero] = digits();
  bool valid = int_digits == 1 || (int_digits > 1 && data[i - int_digits] != '0');
  bool zero = int_zero;
  if (i < size && data[i] == '.') {
    ++i;
    const auto [n, z] = digits();
    valid = valid && n > 0;
    zero = zero && z;
  }
  bool exponent = false;
  if (i < size && (data[i] == 'e' || data[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < size && (data[i] == '+' || data[i] == '-')) ++i;
    valid = valid && digits().first > 0;
  }
  // A number runs on to a delimiter: "0e9e9" is no number to write again.
  const bool ends = i == size || std::string_view("0123456789.eE+-").find(data[i]) == std::string_view::npos;
  if (!valid || !ends || !((zero && exponent) || int_digits > 308)) return i;
  auto value = read_json_number(std::string_view(data + at, i - at));
  if (!value) return i;  // too large for a double: both readers refuse it
  char text[32];
  char* end = std::to_chars(text, text + sizeof text, value->get<double>()).ptr;
  if (std::string_view(text, end - text).find_first_of(".e") == std::string_view::npos) end = std::copy_n(".0", 2, end);
  std::memset(std::copy(text, end, data + at), ' ', i - at - (end - text));
  return i;
}

// Builds the JSON value from the reader's events; a later duplicate key wins,
// and integers are unsigned unless negative, as nlohmann's own parser has them.
struct DocumentBuilder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DocumentBuilder> {
  nlohmann::json root;
  std::vector<nlohmann::json*> open;  // the containers being filled, innermost last
  std::string key;
  bool too_deep = false;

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
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    auto v = read_json_number(std::string_view(s, n));
    return v && (put(std::move(*v)), true);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return put(std::string(s, n)), true; }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return key.assign(s, n), true; }
  // Refused before it is built: deeper values are copied and written out recursively.
  bool deeper() { return (too_deep = open.size() >= kMaxBridgeNesting); }
  bool StartObject() { return !deeper() && (open.push_back(put(nlohmann::json::object())), true); }
  bool EndObject(rapidjson::SizeType) { return open.pop_back(), true; }
  bool StartArray() { return !deeper() && (open.push_back(put(nlohmann::json::array())), true); }
  bool EndArray(rapidjson::SizeType) { return open.pop_back(), true; }
};

}  // namespace

std::optional<std::string> settle_json_text(char* data, std::size_t size) {
  const std::string_view s(data, size);
  std::string fixed;  // built only when invalid bytes change the length
  std::size_t flushed = 0;
  std::size_t i = 0;
  bool in_string = false;
  while (i < size) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      in_string = !in_string;
      ++i;
      continue;
    }
    if (c == '\\') {
      const long unit = escape_unit(s, i);
      if (unit < 0) {
        i += 2;  // a backslash, a quote and the other short escapes
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low = escape_unit(s, i + 6);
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
      i = !in_string && (c == '-' || is_digit(static_cast<char>(c))) ? settle_number(data, size, i) : i + 1;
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
    fixed.append(s, flushed, i - flushed);
    fixed += kReplacementCharacter;
    flushed = ++i;
  }
  if (flushed == 0) return std::nullopt;
  fixed.append(s, flushed, std::string_view::npos);
  return fixed;
}

void settle_json_text(std::string& s) {
  if (auto fixed = settle_json_text(s.data(), s.size())) s = std::move(*fixed);
}

Result<BridgeMessage> parse_bridge_message(char* text, std::size_t size) {
  std::optional<std::string> fixed = settle_json_text(text, size);
  char* in = fixed ? fixed->data() : text;
  DocumentBuilder builder;
  rapidjson::Reader reader;
  rapidjson::InsituStringStream stream(in);
  // Numbers come as their text, converted exactly here (read_json_number).
  constexpr unsigned flags =
      rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  // A NUL inside the text ends it early; what follows is not the message.
  if (std::strlen(in) != (fixed ? fixed->size() : size)) return fail(std::string("a bridge message must be an object"));
  const bool read = !reader.Parse<flags>(stream, builder).IsError();
  if (builder.too_deep)
    return fail("a bridge message may nest lists and objects at most " + std::to_string(kMaxBridgeNesting) +
                " levels deep");
  if (!read || !builder.root.is_object()) return fail(std::string("a bridge message must be an object"));
  nlohmann::json& msg = builder.root;
  BridgeMessage out;
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    auto it = msg.find(name);
    if (it == msg.end() || !it->is_string()) return std::nullopt;
    return std::move(it->get_ref<std::string&>());
  };
  out.key = text_member("key");
  out.cmd = text_member("cmd");
  if (auto b = msg.find("binary"); b != msg.end() && b->is_boolean()) out.binary = b->get<bool>();
  auto a = msg.find("args");
  out.args = a != msg.end() ? std::move(*a) : nlohmann::json::object();
  if (!out.binary && out.args.is_null()) out.args = nlohmann::json::object();
  return out;
}

}  // namespace lumeq::bridge
