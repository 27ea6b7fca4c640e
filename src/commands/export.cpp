/*
 * Turns the exporter's success-or-error outcome into a command answer: JSON null on success, or
 * the exporter's error text as the rejection.
 */
#include "commands/own_commands.h"
#include "export/export.h"

namespace lumeq::commands {

namespace {
CommandResult answer(const Result<void>& done) {
  if (!done) return fail(done.error());
  return nlohmann::json(nullptr);
}
}  // namespace

CommandResult export_docx(const std::string& markdown, const std::string& path) {
  return answer(exporter::export_docx(markdown, path));
}
CommandResult export_pdf(const std::string& markdown, const std::string& path) {
  return answer(exporter::export_pdf(markdown, path));
}

}  // namespace lumeq::commands
