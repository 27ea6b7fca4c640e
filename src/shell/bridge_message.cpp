#include "shell/bridge_message.h"

#include <cstdint>

namespace lumeq::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at `at`, or -1.
long escape_unit(const std::string& s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Length of the valid UTF-8 sequence at `at`, or 0. `surrogate` tells a
// three-byte encoded surrogate (one unit to replace) from other invalid bytes.
std::size_t utf8_length(const std::string& s, std::size_t at, bool& surrogate) {
  auto byte = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto tail = [&](std::size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  const unsigned b0 = byte(at), b1 = byte(at + 1);
  surrogate = false;
  if (b0 >= 0xC2 && b0 <= 0xDF) return tail(at + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!tail(at + 1) || !tail(at + 2)) return 0;
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 >= 0xA0) {
      surrogate = true;
      return 0;
    }
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!tail(at + 1) || !tail(at + 2) || !tail(at + 3)) return 0;
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

void replace_lone_surrogates(std::string& s) {
  std::string fixed;  // built only when invalid bytes change the length
  std::size_t flushed = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const long unit = escape_unit(s, i);
      if (unit < 0) {
        i += 2;  // "\\", "\"" and the other short escapes
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low = escape_unit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) s.replace(i + 2, 4, "fffd");  // same length: in place
      i += 6;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    bool surrogate = false;
    if (std::size_t n = utf8_length(s, i, surrogate)) {
      i += n;
      continue;
    }
    const std::size_t bad = surrogate ? 3 : 1;
    fixed.append(s, flushed, i - flushed);
    fixed += kReplacement;
    i += bad;
    flushed = i;
  }
  if (flushed == 0) return;
  fixed.append(s, flushed, std::string::npos);
  s = std::move(fixed);
}

Result<BridgeMessage> parse_bridge_message(std::string text) {
  replace_lone_surrogates(text);
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object()) return fail(std::string("a bridge message must be an object"));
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

}  // namespace lumeq::shell
