/*
 * Installs a verified package over the program file: install_program writes the bytes to a
 * temporary file beside the program, has check_new_program compare its ELF header with the running
 * program's and run it in its self-check mode, keeps the old file under a second name, renames the
 * new file over the program and calls the restart function, putting the old file back when that
 * fails. The temporary and kept files share one naming pattern, which remove_update_leftovers uses
 * to clear what earlier runs left behind; exec_program is the default restart and replaces this
 * process.
 */
#include "services/updater_install.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "services/self_check.h"

namespace lumeq::services {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Loops over partial writes and retries EINTR; a write of 0 bytes counts as failure so the loop
// cannot spin.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace fs = std::filesystem;

// The names the installation gives its files beside the program: a dot, the
// program's name, the kind and six characters of mkstemp's alphabet.
constexpr std::string_view kNewKind = ".update-", kKeptKind = ".backup-";
constexpr std::size_t kNameSuffix = 6;

// Example: program /opt/x/app, kind ".update-" and suffix "XXXXXX" give /opt/x/.app.update-XXXXXX,
// a template mkostemp can fill in.
std::string beside(const fs::path& program, std::string_view kind, std::string_view suffix) {
  return (program.parent_path() / ("." + program.filename().string() + std::string(kind) + std::string(suffix)))
      .string();
}

bool is_leftover_name(const fs::path& program, const std::string& name) {
  for (auto kind : {kNewKind, kKeptKind}) {
    std::string prefix = "." + program.filename().string() + std::string(kind);
    // A name counts only at exactly the prefix's length plus six: ".app.backup-a1B2c3" matches,
    // ".app.backup-a1B2c" does not.
    if (name.size() != prefix.size() + kNameSuffix || name.compare(0, prefix.size(), prefix) != 0) continue;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
  }
  return false;
}

// What the ELF header says: class, byte order, type and machine (the last two
// read in the file's own byte order).
struct ElfHead {
  unsigned char cls = 0, data = 0;
  std::uint16_t type = 0, machine = 0;
};

std::optional<ElfHead> read_elf_head(const std::string& path) {
  // Holds the 16 ident bytes plus e_type and e_machine, two-byte fields at offsets 16 and 18 in
  // either class.
  unsigned char h[EI_NIDENT + 4];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n = ::pread(fd, h, sizeof h, 0);
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  // A short read, a file that is not regular or a missing ELF magic all give nullopt.
  if (n != static_cast<ssize_t>(sizeof h) || !regular || std::memcmp(h, ELFMAG, SELFMAG) != 0) return std::nullopt;
  ElfHead head{h[EI_CLASS], h[EI_DATA]};
  bool little = head.data == ELFDATA2LSB;
  auto half = [&](int at) {
    // Example: the bytes 02 00 read as 2 in a little-endian file and as 512 in a big-endian one.
    return static_cast<std::uint16_t>(little ? h[at] | h[at + 1] << 8 : h[at] << 8 | h[at + 1]);
  };
  head.type = half(EI_NIDENT);
  head.machine = half(EI_NIDENT + 2);
  std::size_t header_size = head.cls == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  // The file must also hold the full header for its class, 64 bytes for ELFCLASS64 and 52
  // otherwise.
  if (static_cast<std::size_t>(st.st_size) < header_size) return std::nullopt;
  return head;
}

bool later(const timespec& a, const timespec& b) {
  // Strictly later: equal times give false, so remove_update_leftovers keeps a file dated exactly
  // at the start.
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("it was ended by ") + strsignal(WTERMSIG(status));
  return "it ended with status " + std::to_string(status);
}

// Runs the program in its check mode in a process group of its own: what it
// wrote to standard output (at most a few KiB), and how it ended; nullopt when
// it did not end within the limit (it and its group are killed then).
Result<std::optional<std::pair<std::string, int>>> run_check(const std::string& path, std::chrono::milliseconds limit) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of any other program this process starts; the child
  // gets the write end through dup2, which clears the flag on fd 1.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno_text("the new program's check could not be set up"));
  std::string arg(kSelfCheckArgument);
  char* argv[] = {const_cast<char*>(path.c_str()), arg.data(), nullptr};
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::string text = errno_text("the new program's check could not be started");
    ::close(out[0]);
    ::close(out[1]);
    return fail(text);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The check ends with this
    // program: nothing of it outlives a killed updater.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl no death signal would ever come, so the child
    // gives up at once.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    // A blocked signal mask and an ignored SIGPIPE would carry over execve, so both are reset for
    // the checked program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int null = ::open("/dev/null", O_RDWR);
    // Standard input and error go to /dev/null and standard output to the pipe; close_range then
    // closes every other descriptor from 3 up.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execve(path.c_str(), argv, environ);
    ::_exit(127);
  }
  ::close(out[1]);
  // One deadline covers both reading the output and waiting for the end; left_ms never goes below
  // 0, so poll then returns at once.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  std::string output;
  bool ended = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or poll error stops reading; end of file comes only when every holder of the write
    // end, the check's own children included, has closed it.
    if (ready <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Appends only while under 4096 bytes, so one read may overshoot: 4000 kept plus a 4096-byte
    // read gives 8096, after which nothing is added.
    if (output.size() < 4096) output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Waited for without reaping, so that the group's id stays its own until
  // the group is killed.
  for (;;) {
    siginfo_t info{};
    // Polled every 5 ms until the deadline; WNOWAIT leaves the ended child unreaped.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      ended = true;
      break;
    }
    if (left_ms() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // The group and the child are killed whether or not it ended, then the child is reaped, retrying
  // EINTR.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A check that did not end within the limit gives an empty optional, not an error; errors are
  // only for set-up failures.
  if (!ended) return std::optional<std::pair<std::string, int>>();
  return std::optional(std::pair{std::move(output), status});
}

// A second name for the old program file, so that it can be put back: a hard
// link, or a copy where the file system has none.
Result<std::string> keep_old_program(const fs::path& program) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rng;
  // Up to 100 random names are tried for a hard link; a name clash tries again, any other link
  // error goes straight to copying.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (std::size_t i = 0; i < kNameSuffix; ++i) suffix += alphabet[rng() % (sizeof alphabet - 1)];
    std::string kept = beside(program, kKeptKind, suffix);
    if (::link(program.c_str(), kept.c_str()) == 0) return kept;
    if (errno != EEXIST) break;
  }
  std::string kept = beside(program, kKeptKind, "XXXXXX");
  int to = ::mkostemp(kept.data(), O_CLOEXEC);
  if (to < 0) return fail(errno_text("the old program cannot be kept beside " + program.string()));
  int from = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  bool ok = from >= 0 && ::fstat(from, &st) == 0;
  std::vector<char> buffer(std::size_t{1} << 20);
  while (ok) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // Only the permission bits 07777 are copied; fchmod and fsync run only when the copy succeeded,
  // as ok short-circuits them.
  ok = ok && ::fchmod(to, st.st_mode & 07777) == 0 && ::fsync(to) == 0;
  // Formed before the closes, while errno still holds the failing step's code.
  std::string text = errno_text("the old program cannot be kept beside " + program.string());
  if (from >= 0) ::close(from);
  // A failing close fails the copy too, and the partial copy is removed.
  ok = ::close(to) == 0 && ok;
  if (ok) return kept;
  ::unlink(kept.c_str());
  return fail(text);
}

void sync_folder(const fs::path& program) {
  // fsync on the directory makes a rename in it durable; a directory that cannot be opened is
  // skipped without an error.
  int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

Result<void> check_new_program(const std::string& path, std::chrono::milliseconds limit) {
  auto own = read_elf_head("/proc/self/exe");
  if (!own) return fail(std::string("the running program's own header cannot be read"));
  auto head = read_elf_head(path);
  // Only the ELF types for executables and shared objects pass; position-independent programs
  // carry the latter.
  if (!head || (head->type != ET_EXEC && head->type != ET_DYN))
    return fail(std::string("the update is not a program for this machine: it is not an ELF executable"));
  // Class, byte order and machine must equal the running program's own, read from /proc/self/exe.
  if (head->cls != own->cls || head->data != own->data || head->machine != own->machine)
    return fail(std::string("the update is not a program for this machine: it is built for another kind of machine"));
  auto ran = run_check(path, limit);
  if (!ran) return fail(ran.error());
  if (!*ran)
    return fail("the new program did not pass its check: it did not answer and end within " +
                std::to_string(limit.count()) + " ms");
  const auto& [output, status] = **ran;
  // Passing needs a normal exit with status 0 and output equal to kSelfCheckAnswer byte for byte.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("the new program did not pass its check: " + status_text(status));
  if (output != kSelfCheckAnswer) return fail(std::string("the new program did not pass its check: a wrong answer"));
  return {};
}

Result<void> install_program(const std::string& program, std::string_view bytes, const std::vector<std::string>& args,
                             const RestartFn& restart, std::chrono::milliseconds check_limit) {
  fs::path target(program);
  struct stat st {};
  mode_t mode = 0755;
  bool exists = ::stat(program.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) return fail("the program file " + program + " is not a regular file");
    // Keeps the old file's 0777 bits and adds owner read and execute: 0640 becomes 0740; with no
    // old file the mode is 0755.
    mode = (st.st_mode & 0777) | S_IRUSR | S_IXUSR;
  }
  std::string temp = beside(target, kNewKind, "XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_text("the new program cannot be written beside " + program));
  // Closes the file if still open, removes the temporary and reports errno as it stood at the
  // failure; also used after the rename fails, when fd is already -1.
  auto abandon = [&](const std::string& why) {
    std::string text = errno_text(why);
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(text);
  };
  // Written, made executable and flushed before the check runs it, so the checked bytes are the
  // ones the rename installs.
  if (!write_all(fd, bytes)) return abandon("the new program could not be written");
  if (::fchmod(fd, mode) != 0) return abandon("the new program could not be made executable");
  if (::fsync(fd) != 0) return abandon("the new program could not be flushed");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon("the new program could not be written");
  // The check runs before the old program is kept, so a refused package leaves no backup behind.
  if (auto checked = check_new_program(temp, check_limit); !checked) {
    ::unlink(temp.c_str());
    return checked;
  }
  std::string kept;
  if (exists) {
    auto k = keep_old_program(target);
    if (!k) {
      ::unlink(temp.c_str());
      return fail(k.error());
    }
    kept = std::move(k.value());
  }
  // The temporary lies in the program's own directory, so the rename replaces the program file in
  // one step.
  if (::rename(temp.c_str(), program.c_str()) != 0) {
    auto failed = abandon("the program file " + program + " cannot be replaced");
    if (!kept.empty()) ::unlink(kept.c_str());
    return failed;
  }
  // The rename itself must reach the disk too.
  sync_folder(target);
  auto started = restart(program, args);
  if (started) {
    // Reached only when the restart is not this process's own exec; after an
    // exec the new program clears the kept file at its start.
    if (!kept.empty()) ::unlink(kept.c_str());
    return {};
  }
  // The restart failed: the kept file is renamed back over the new one; with no old program the
  // new file stays in place.
  if (!kept.empty()) {
    if (::rename(kept.c_str(), program.c_str()) != 0)
      return fail(errno_text(started.error() + "; the old program could not be put back"));
    sync_folder(target);
  }
  return started;
}

void remove_update_leftovers(const std::string& program, const timespec& since) {
  fs::path target(program);
  std::error_code ec;
  // An error opening the directory leaves the loop empty, so nothing is removed.
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    auto name = entry.path().filename().string();
    if (!is_leftover_name(target, name)) continue;
    struct stat st {};
    // Newer files may belong to an installation that another run of the
    // program is making right now.
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && later(since, st.st_ctim))
      ::unlink(entry.path().c_str());
  }
}

Result<void> exec_program(const std::string& program, const std::vector<std::string>& args) {
  // The new program must not inherit this one's sockets and files (the intake
  // port among them).
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    auto name = entry.path().filename().string();
    // Names that do not parse as numbers leave fd at -1 and are skipped; standard input, output
    // and error stay open across the exec.
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // An empty argument list becomes just the program path as argv[0].
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // execv returns only on failure, so success never reaches this line.
  return fail(errno_text("the new program could not be started"));
}

}  // namespace lumeq::services
