/*
 * Reads and writes whole UTF-8 text files for the page, only at paths that the shared PathGrants
 * resolves. call checks the operation and its arguments on the calling thread and resolves the
 * path. It then posts the file work to the service's worker thread, which answers the reply.
 * Reading refuses links, files that are not regular, files over the limit, and text that is not
 * UTF-8 or holds a NUL. Writing checks the same text rules and then replaces the file through
 * ReplacementFile.
 */
#include "services/fs.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/replacement_file.h"
#include "common/utf8.h"
#include "services/args.h"

namespace lumeq::services {

namespace {

// Closes the descriptor when the scope ends, so every early return in read_text_file releases it;
// copying is barred so the descriptor is closed only once.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string reason(int err) { return g_strerror(err); }

}  // namespace

Result<std::string> read_text_file(const std::string& path, std::size_t max_bytes) {
  // O_NOFOLLOW: a link put in place of the chosen file is not followed.
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) {
    int err = errno;
    if (err == ELOOP) return fail("cannot read file " + path + ": it is a symbolic link");
    return fail("cannot read file " + path + ": " + reason(err));
  }
  // Type and size are taken from the opened descriptor rather than the path, so they describe the
  // file actually read. O_NONBLOCK lets open return on a FIFO, which is then refused here as not a
  // regular file.
  struct stat st {};
  if (fstat(f.fd, &st) != 0) return fail("cannot read file " + path + ": " + reason(errno));
  if (!S_ISREG(st.st_mode)) return fail("cannot read file " + path + ": not a regular file");
  // This is a first check from the stat size: with a 1 MiB limit, a 2 MiB file is refused before
  // any read. The loop checks again because the file may grow while it is read.
  if (static_cast<std::size_t>(st.st_size) > max_bytes)
    return fail("cannot read file " + path + ": larger than " + size_text(max_bytes));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read file " + path + ": " + reason(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Stops as soon as the total passes the limit, so at most max_bytes plus one buffer is ever
    // held.
    if (text.size() > max_bytes) return fail("cannot read file " + path + ": larger than " + size_text(max_bytes));
  }
  // The page's strings take no NUL character.
  if (!is_valid_utf8(text) || text.find('\0') != std::string::npos)
    return fail("cannot read file " + path + ": it is not UTF-8 text");
  return text;
}

Result<void> write_text_file(const std::string& path, std::string_view contents) {
  // Checked before anything is created, so bad text leaves the existing file as it was.
  if (!is_valid_utf8(contents) || contents.find('\0') != std::string_view::npos)
    return fail("cannot write file " + path + ": the text is not valid UTF-8");
  const auto failed = [&](const std::string& reason) { return fail("cannot write file " + path + ": " + reason); };
  // A link put in place of the chosen file is not followed.
  auto file = ReplacementFile::create(path, OtherTargets::refuse);
  if (!file) return failed(file.error());
  if (auto w = file->write_all(contents.data(), contents.size()); !w) return failed(w.error());
  if (auto c = file->commit(); !c) return failed(c.error());
  return {};
}

FsService::FsService(FsOptions options) : options_(std::move(options)) {}

void FsService::call(const std::string& operation, const nlohmann::json& args, core::ReplyPtr reply) {
  // Any other operation is rejected before its arguments are read.
  const bool read = operation == "read_text_file";
  if (!read && operation != "write_text_file")
    return reply->reject("the file service has no operation \"" + operation + "\"");
  const std::string op = "fs:" + operation;
  auto path = text_arg(args, op, "path");
  if (!path) return reply->reject(path.error());
  std::string contents;
  if (!read) {
    auto c = text_arg(args, op, "contents");
    if (!c) return reply->reject(c.error());
    contents = std::move(*c);
  }
  // With no grants set, every path is refused. Otherwise resolve gives the path the file work uses
  // in place of the page's text.
  auto file = options_.grants ? options_.grants->resolve(*path) : std::nullopt;
  if (!file) return reply->reject(options_.denied_text(*path));
  // The task owns the path, the contents and a copy of the reply, so call returns at once. The
  // limit is captured by value, so the worker thread never reads options_.
  worker_.post([read, file = std::move(*file), contents = std::move(contents), reply, max = options_.max_file_bytes] {
    if (read) {
      auto text = read_text_file(file, max);
      if (text)
        reply->resolve_text(*text);
      else
        reply->reject(text.error());
    } else {
      auto written = write_text_file(file, contents);
      if (written)
        reply->resolve(nullptr);
      else
        reply->reject(written.error());
    }
  });
}

}  // namespace lumeq::services
