// The export's output file. A document replaces the file at its path only
// once it is whole: it is written beside the target under a temporary name,
// flushed to the disk and renamed over it, so a failure (a full disk, a
// process ended mid-write) leaves the earlier file as it was and nothing
// beside it. A target that is a device or a pipe is written in place.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace lumeq::exporter {

class OutputFile {
 public:
  // Created only once the document is ready. The error is the operating
  // system's description.
  static Result<OutputFile> create(const std::string& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();  // an unfinished file is removed

  Result<void> write_all(const void* data, std::size_t size);
  // Flushes the file and puts it in place of the target; on failure the
  // target is untouched and the unfinished file removed.
  Result<void> commit();

 private:
  OutputFile(int fd, std::string temp, std::string target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  void abandon();

  int fd_ = -1;
  std::string temp_;    // empty when writing in place
  std::string target_;  // the file that the temporary one replaces
};

}  // namespace lumeq::exporter
