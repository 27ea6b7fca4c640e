// A file that replaces the one at its path only once it is whole: it is
// written beside the target under a temporary name, flushed to the disk and
// renamed over it, so a failure (a full disk, a process ended mid-write)
// leaves the earlier file as it was and nothing beside it.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace lumeq {

// What becomes of a target that is not a regular file.
enum class OtherTargets {
  refuse,  // the error "not a regular file", a symbolic link included
  follow,  // a link's file is the one replaced; a device or a pipe is written in place
};

class ReplacementFile {
 public:
  // The error is the operating system's description (or "not a regular
  // file"). A file the person may not write is not replaced behind their back.
  static Result<ReplacementFile> create(const std::string& path, OtherTargets others);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ~ReplacementFile();  // an unfinished file is removed

  Result<void> write_all(const void* data, std::size_t size);
  // Flushes the file and puts it in place of the target; on failure the
  // target is untouched and the unfinished file removed.
  Result<void> commit();

 private:
  ReplacementFile(int fd, std::string temp, std::string target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  void abandon();

  int fd_ = -1;
  std::string temp_;    // empty when writing in place
  std::string target_;  // the file that the temporary one replaces
};

}  // namespace lumeq
