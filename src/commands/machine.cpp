#include "commands/own_commands.h"

namespace lumeq::commands {

CommandResult get_platform() { return nlohmann::json("linux"); }
CommandResult get_machine_id() { return fail(std::string("machine information is not available in this build yet")); }

}  // namespace lumeq::commands
