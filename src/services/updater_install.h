// Installing a new program file: it must be a program of this machine that
// answers its check mode (self_check.h); the old file is kept under a second
// name until the new one has started, and put back when it could not.
#pragma once

#include <time.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lumeq::services {

using RestartFn = std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)>;

// Whether the file is a program that runs here: an ELF executable of the running
// program's class, byte order and machine which, started in its check mode,
// answers and exits 0 within the limit (else it is killed).
Result<void> check_new_program(const std::string& path, std::chrono::milliseconds limit);

// Writes the new program beside the old one (flushed, with the old one's
// permissions), checks it, keeps the old file under a second name, renames the
// new one over it and restarts. When the check fails the program file is
// untouched; when the restart fails the old program is put back. Either way
// nothing is left behind.
Result<void> install_program(const std::string& program, std::string_view bytes, const std::vector<std::string>& args,
                             const RestartFn& restart, std::chrono::milliseconds check_limit);

// Removes what an interrupted installation left beside the program: only files
// of the names the installation gives its new and kept files, last changed
// before `since`.
void remove_update_leftovers(const std::string& program, const timespec& since);

// Replaces this process by the program; returns only when that failed.
Result<void> exec_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace lumeq::services
