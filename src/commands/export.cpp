#include "commands/own_commands.h"

namespace lumeq::commands {

CommandResult export_docx(const std::string&, const std::string&) {
  return fail(std::string("document export is not available in this build yet"));
}
CommandResult export_pdf(const std::string&, const std::string&) {
  return fail(std::string("document export is not available in this build yet"));
}

}  // namespace lumeq::commands
