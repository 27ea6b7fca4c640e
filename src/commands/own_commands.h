// The bodies of the program's own bridge commands. Each answers a JSON value
// (null or a string) or the rejection text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumeq::commands {

using CommandResult = Result<nlohmann::json>;

CommandResult set_secret(const std::string& key, const std::string& value);
CommandResult get_secret(const std::string& key);
CommandResult delete_secret(const std::string& key);

CommandResult get_platform();
CommandResult get_machine_id();

CommandResult export_docx(const std::string& markdown, const std::string& path);
CommandResult export_pdf(const std::string& markdown, const std::string& path);

}  // namespace lumeq::commands
