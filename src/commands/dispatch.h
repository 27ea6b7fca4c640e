// The program's own bridge commands: exact-name lookup, argument reading, answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumeq::commands {

// A bridge call's arguments: a JSON object, or the bridge's binary form.
struct CallArgs {
  nlohmann::json object = nlohmann::json::object();
  bool bytes_payload = false;
};

// Reads the member `key` of the arguments as a text, or the invalid-arguments text.
Result<std::string> get_command_arg(const CallArgs& args, std::string_view command, std::string_view key);

// The answer of an own command: ok → value (null or a string); !ok → value is the rejection text.
struct CommandAnswer {
  bool ok = true;
  nlohmann::json value;
};

// Whether `name` is one of the own commands (exact: same length, same bytes).
bool is_own_command(std::string_view name);

// Runs the own command `name`, synchronously. nullopt when the name is not an
// own command; the shell then rejects the call with "Command {name} not found".
std::optional<CommandAnswer> dispatch_command(std::string_view name, const CallArgs& args);

}  // namespace lumeq::commands
