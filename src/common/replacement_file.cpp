#include "common/replacement_file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "common/handles.h"

namespace lumeq {

namespace {

Unexpected<std::string> os_error(int code) { return fail(std::generic_category().message(code)); }

int open_in_place(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<ReplacementFile> ReplacementFile::create(const std::string& path, OtherTargets others) {
  // open() would stop at the NUL and write to a different, shorter path.
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  std::string target = path;
  struct stat st {};
  if (others == OtherTargets::refuse) {
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail("not a regular file");
  } else if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A link keeps pointing where it did: the file it names is the one replaced.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (resolved) target = resolved.get();
  }
  const bool exists = stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return os_error(errno);
  if (exists && S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    const int fd = open_in_place(target);
    if (fd < 0) return os_error(errno);
    return ReplacementFile(fd, {}, std::move(target));
  }
  // A file the person may not write is not replaced behind their back.
  if (exists && access(target.c_str(), W_OK) != 0) return os_error(errno);

  GText dir{g_path_get_dirname(target.c_str())};
  GText base{g_path_get_basename(target.c_str())};
  std::string temp = std::string(dir.get()) + "/." + base.get() + ".XXXXXX";
  // 0666 less the umask, as a new file gets; an existing one keeps its mode.
  const int fd = g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  if (exists && fchmod(fd, st.st_mode & 07777) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error(err);
  }
  return ReplacementFile(fd, std::move(temp), std::move(target));
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temp_(std::move(other.temp_)), target_(std::move(other.target_)) {
  other.temp_.clear();
}

ReplacementFile::~ReplacementFile() { abandon(); }

void ReplacementFile::abandon() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<void> ReplacementFile::write_all(const void* data, std::size_t size) {
  if (fd_ < 0) return os_error(EBADF);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      abandon();
      return os_error(err);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> ReplacementFile::commit() {
  if (fd_ < 0) return os_error(EBADF);
  if (temp_.empty()) {
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return os_error(errno);
    return {};
  }
  // A delayed write error (a full disk on a network or overlay file system)
  // shows at fsync or close, before the rename.
  int err = 0;
  if (fsync(fd_) != 0) err = errno;
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR && err == 0) err = errno;
  if (err == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
  if (err != 0) {
    abandon();
    return os_error(err);
  }
  temp_.clear();
  // The rename itself reaches the disk with the folder's entry.
  GText dir{g_path_get_dirname(target_.c_str())};
  if (const int d = ::open(dir.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    fsync(d);
    ::close(d);
  }
  return {};
}

}  // namespace lumeq
