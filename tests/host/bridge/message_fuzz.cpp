// libFuzzer target for the bridge's message reader, against nlohmann's reader:
// no input may crash it or read out of bounds, and the reader takes a message
// exactly when nlohmann's reader takes the same text made fit for reading
// (lone surrogates replaced) as an object nested within the bound, and reads
// the same values of the same kinds. Making the text fit never changes a value
// that nlohmann's reader already took.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/message.h"

using lumeq::bridge::kMaxBridgeNesting;
using lumeq::bridge::parse_bridge_message;
using lumeq::bridge::settle_json_text;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Levels of lists and objects, counted without recursion.
std::size_t depth(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

// Equal values of the same kinds, float bits included.
bool identical(const nlohmann::json& a, const nlohmann::json& b) {
  std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type() != y->type()) return false;
    if (x->is_number_float()) {
      const double dx = x->get<double>(), dy = y->get<double>();
      if (std::memcmp(&dx, &dy, sizeof dx) != 0) return false;
    } else if (x->is_object()) {
      if (x->size() != y->size()) return false;
      for (auto it = x->begin(); it != x->end(); ++it) {
        auto other = y->find(it.key());
        if (other == y->end()) return false;
        todo.emplace_back(&*it, &*other);
      }
    } else if (x->is_array()) {
      if (x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As args, so that most inputs reach the reader's values; an input may also close the object and go on.
  const std::string message =
      R"({"key":"k","cmd":"c","args":)" + std::string(reinterpret_cast<const char*>(data), size) + "}";
  auto got = parse_bridge_message(message);

  std::string fit = message;
  settle_json_text(fit);
  const auto want = nlohmann::json::parse(fit, nullptr, false);
  const bool readable = !want.is_discarded() && want.is_object() && message.find('\0') == std::string::npos;
  check(got.ok() == (readable && depth(want) <= kMaxBridgeNesting));
  if (got.ok()) {
    const auto args = want.find("args");
    check(identical(got->args, args == want.end() || args->is_null() ? nlohmann::json::object() : *args));
    const auto key = want.find("key");
    check(got->key.has_value() == (key != want.end() && key->is_string()));
    if (got->key) check(*got->key == *key);
  }

  if (const auto as_is = nlohmann::json::parse(message, nullptr, false); !as_is.is_discarded() && readable)
    check(identical(as_is, want));
  return 0;
}
