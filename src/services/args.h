// Reading the page's JSON arguments with plain error texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumeq::services {

inline std::string json_type_name(const nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number_float()) return "number";
  return v.type_name();
}

// A limit as the texts name it: whole mebibytes, else exact bytes.
inline std::string size_text(std::size_t bytes) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  if (bytes != 0 && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// A required text argument, where it stands in the arguments: a caller that
// owns them may move it out.
template <class Json>  // nlohmann::json, const or not
auto text_arg_ptr(Json& args, std::string_view op, const char* key)
    -> Result<std::conditional_t<std::is_const_v<Json>, const std::string*, std::string*>> {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || it->is_null())
    return fail("missing argument \"" + std::string(key) + "\" of " + std::string(op));
  if (!it->is_string())
    return fail("argument \"" + std::string(key) + "\" of " + std::string(op) + " must be a text, not " +
                json_type_name(*it));
  return it->template get_ptr<std::conditional_t<std::is_const_v<Json>, const std::string*, std::string*>>();
}

// A required text argument.
inline Result<std::string> text_arg(const nlohmann::json& args, std::string_view op, const char* key) {
  auto text = text_arg_ptr(args, op, key);
  if (!text) return fail(text.error());
  return **text;
}

// An optional text argument: absent or null gives nullopt.
inline Result<std::optional<std::string>> optional_text_arg(const nlohmann::json& args, std::string_view op,
                                                            const char* key) {
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return std::optional<std::string>{};
  auto t = text_arg(args, op, key);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(t.value()));
}

}  // namespace lumeq::services
