#include "commands/own_commands.h"

namespace lumeq::commands {

namespace {
CommandResult unavailable() { return fail(std::string("the credential store is not available in this build yet")); }
}  // namespace

CommandResult set_secret(const std::string&, const std::string&) { return unavailable(); }
CommandResult get_secret(const std::string&) { return unavailable(); }
CommandResult delete_secret(const std::string&) { return unavailable(); }

}  // namespace lumeq::commands
