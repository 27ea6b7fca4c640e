// Reading the page's JSON arguments with plain error texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumeq::services {

inline std::string json_type_name(const nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number_float()) return "number";
  return v.type_name();
}

inline std::string size_text(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// A required text argument.
inline Result<std::string> text_arg(const nlohmann::json& args, std::string_view op, const char* key) {
  if (!args.is_object() || !args.contains(key) || args[key].is_null())
    return fail("missing argument \"" + std::string(key) + "\" of " + std::string(op));
  const auto& v = args[key];
  if (!v.is_string())
    return fail("argument \"" + std::string(key) + "\" of " + std::string(op) + " must be a text, not " +
                json_type_name(v));
  return v.get<std::string>();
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
