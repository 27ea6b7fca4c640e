/*
 * Looks up a bridge command by exact name in a fixed table, reads each argument the table names as
 * a string, and runs the body. An argument error stops the call before the body runs. The body's
 * outcome becomes a CommandAnswer: ok with its value, or not ok with its error text.
 * is_own_command and dispatch_command both scan the same table in order.
 */
#include "commands/dispatch.h"

#include <array>
#include <functional>

#include "commands/own_commands.h"

namespace lumeq::commands {

namespace {

// Both integer kinds read "integer". For example, 5 gives "invalid type: integer `5`, expected a
// string". The default branch covers any type not listed.
std::string decoder_type_error(const nlohmann::json& v) {
  std::string what;
  switch (v.type()) {
    case nlohmann::json::value_t::null: what = "null"; break;
    case nlohmann::json::value_t::boolean: what = "boolean `" + v.dump() + "`"; break;
    case nlohmann::json::value_t::number_integer: what = "integer `" + v.dump() + "`"; break;
    case nlohmann::json::value_t::number_unsigned: what = "integer `" + v.dump() + "`"; break;
    case nlohmann::json::value_t::number_float: what = "floating point `" + v.dump() + "`"; break;
    case nlohmann::json::value_t::array: what = "sequence"; break;
    case nlohmann::json::value_t::object: what = "map"; break;
    default: what = "value"; break;
  }
  return "invalid type: " + what + ", expected a string";
}

std::string invalid_args(std::string_view command, std::string_view key, const std::string& error) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + error;
}

using Body = std::function<CommandResult(const std::array<std::string, 2>&)>;

struct OwnCommand {
  std::string_view name;
  // A slot whose key is empty is skipped, and its value reaches the body as an empty string.
  std::array<std::string_view, 2> keys;  // empty: unused
  Body body;
};

// A function-local static, so the table is built once, on the first call.
const std::array<OwnCommand, 7>& own_commands() {
  static const std::array<OwnCommand, 7> table{{
      {"set_secret", {"key", "value"}, [](auto& a) { return set_secret(a[0], a[1]); }},
      {"get_secret", {"key", ""}, [](auto& a) { return get_secret(a[0]); }},
      {"delete_secret", {"key", ""}, [](auto& a) { return delete_secret(a[0]); }},
      {"get_platform", {"", ""}, [](auto&) { return get_platform(); }},
      {"get_machine_id", {"", ""}, [](auto&) { return get_machine_id(); }},
      {"export_docx", {"markdown", "path"}, [](auto& a) { return export_docx(a[0], a[1]); }},
      {"export_pdf", {"markdown", "path"}, [](auto& a) { return export_pdf(a[0], a[1]); }},
  }};
  return table;
}

}  // namespace

// The checks run in order: a bytes payload first, then missing args or a missing key, then a value
// that is not a string.
Result<std::string> get_command_arg(const CallArgs& args, std::string_view command, std::string_view key) {
  if (args.bytes_payload) {
    return fail(invalid_args(command, key,
                             "command " + std::string(command) + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  }
  if (!args.object.is_object() || !args.object.contains(key)) {
    return fail(
        invalid_args(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  const auto& v = args.object.at(std::string(key));
  if (!v.is_string()) return fail(invalid_args(command, key, decoder_type_error(v)));
  return v.get<std::string>();
}

bool is_own_command(std::string_view name) {
  for (const auto& cmd : own_commands())
    if (cmd.name == name) return true;
  return false;
}

std::optional<CommandAnswer> dispatch_command(std::string_view name, const CallArgs& args) {
  for (const auto& cmd : own_commands()) {
    if (cmd.name != name) continue;  // exact: same length, same bytes
    std::array<std::string, 2> values;
    // Keys are read in table order, and the first failing key's error is the answer. For example,
    // export_pdf with {"markdown": 3} answers "invalid args `markdown` for command `export_pdf`:
    // invalid type: integer `3`, expected a string".
    for (std::size_t i = 0; i < cmd.keys.size(); ++i) {
      if (cmd.keys[i].empty()) continue;
      auto v = get_command_arg(args, cmd.name, cmd.keys[i]);
      if (!v) return CommandAnswer{false, v.error()};
      values[i] = std::move(v.value());
    }
    // values[i] matches keys[i], so a[0] and a[1] in the table's lambdas are the first and second
    // keys.
    auto result = cmd.body(values);
    if (!result) return CommandAnswer{false, result.error()};
    return CommandAnswer{true, std::move(result.value())};
  }
  return std::nullopt;
}

}  // namespace lumeq::commands
