/*
 * Reads the Linux machine identifier from a list of files, taking the first that holds a non-blank
 * UTF-8 identifier. read_id_file turns each file into trimmed text or an errno value.
 * machine_id_from ranks those errors so that the reported failure is the most telling one, and
 * formats it with system_error_text.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/text.h"

namespace lumeq::platform {

std::string_view platform_name() { return "linux"; }

namespace {

// Closes the descriptor on every return path of read_id_file, error paths included.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string, int> read_id_file(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(errno);
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The size is tested after each append, so reading stops as soon as more than 4,096 bytes have
    // arrived.
    if (text.size() > 4096) return fail(EFBIG);  // an identifier, not a document
  }
  if (!is_valid_utf8(text)) return fail(EILSEQ);
  std::string id = trim_unicode_space(text);
  if (id.empty()) return fail(ENODATA);
  return id;
}

}  // namespace

Result<std::string> machine_id_from(const std::vector<std::string>& paths) {
  // A missing file matters least, an empty one more, any other failure most;
  // the first of the weightiest kind is reported.
  const auto weight = [](int err) { return err == ENOENT ? 0 : err == ENODATA ? 1 : 2; };
  int reported = ENOENT;
  for (const auto& path : paths) {
    auto id = read_id_file(path);
    if (id) return std::move(id.value());
    // With a missing first file and an unreadable second one (EACCES), weight 2 beats 0 and EACCES
    // is reported. An empty path list reports ENOENT.
    if (weight(id.error()) > weight(reported)) reported = id.error();
  }
  return fail(system_error_text(std::strerror(reported), static_cast<std::uint32_t>(reported)));
}

Result<std::string> machine_id() { return machine_id_from({"/etc/machine-id", "/var/lib/dbus/machine-id"}); }

}  // namespace lumeq::platform
