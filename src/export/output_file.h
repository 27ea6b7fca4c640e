// The export's output file: created (or truncated) only once the document is
// ready, written in full, closed on every path.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace lumeq::exporter {

class OutputFile {
 public:
  // The error is the operating system's description.
  static Result<OutputFile> create(const std::string& path);

  OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  Result<void> write_all(const void* data, std::size_t size);
  // Closes the file; a failure here means the data may not have reached it.
  Result<void> close();

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace lumeq::exporter
