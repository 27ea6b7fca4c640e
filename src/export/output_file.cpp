/*
 * Wraps one POSIX file descriptor for the export's output. create opens the path for writing,
 * creating or truncating it; write_all sends the bytes; close gives the descriptor up once; and
 * the destructor closes it if close was never called. Failures return the operating system's
 * message for the errno value, and EINTR is retried in open and write.
 */
#include "export/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lumeq::exporter {

namespace {
Unexpected<std::string> os_error(int code) { return fail(std::generic_category().message(code)); }
}  // namespace

Result<OutputFile> OutputFile::create(const std::string& path) {
  // open() would stop at the NUL and write to a different, shorter path.
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return OutputFile(fd);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> OutputFile::write_all(const void* data, std::size_t size) {
  if (fd_ < 0) return os_error(EBADF);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// fd_ is cleared before ::close, so a failed close is never followed by a second one from the
// destructor.
Result<void> OutputFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

}  // namespace lumeq::exporter
