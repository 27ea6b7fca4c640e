/*
 * Answers the platform name and the machine id as JSON strings. Only the id can fail, and its
 * error text is passed on unchanged.
 */
#include "commands/own_commands.h"
#include "platform/machine.h"

namespace lumeq::commands {

CommandResult get_platform() { return nlohmann::json(std::string(platform::platform_name())); }

CommandResult get_machine_id() {
  auto id = platform::machine_id();
  if (!id) return fail(id.error());
  return nlohmann::json(std::move(id.value()));
}

}  // namespace lumeq::commands
