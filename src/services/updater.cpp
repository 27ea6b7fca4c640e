#include "services/updater.h"

#include "services/http.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <utility>

#include "common/ascii.h"
#include "common/handles.h"
#include "services/args.h"
#include "services/curl_library.h"
#include "services/self_check.h"

namespace lumeq::services {

using nlohmann::json;

// ---- versions ----

namespace {

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ascii_is_alnum(c) && c != '-') return false;
  return true;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto p = s.find(sep);
    parts.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return parts;
    s.remove_prefix(p + 1);
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!is_identifier(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return std::nullopt;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A version without pre-release identifiers ranks above one with them.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank lower
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ---- installing ----

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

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

std::string beside(const fs::path& program, std::string_view kind, std::string_view suffix) {
  return (program.parent_path() / ("." + program.filename().string() + std::string(kind) + std::string(suffix)))
      .string();
}

bool is_leftover_name(const fs::path& program, const std::string& name) {
  for (auto kind : {kNewKind, kKeptKind}) {
    std::string prefix = "." + program.filename().string() + std::string(kind);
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
  unsigned char h[EI_NIDENT + 4];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n = ::pread(fd, h, sizeof h, 0);
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof h) || !regular || std::memcmp(h, ELFMAG, SELFMAG) != 0) return std::nullopt;
  ElfHead head{h[EI_CLASS], h[EI_DATA]};
  bool little = head.data == ELFDATA2LSB;
  auto half = [&](int at) {
    return static_cast<std::uint16_t>(little ? h[at] | h[at + 1] << 8 : h[at] << 8 | h[at + 1]);
  };
  head.type = half(EI_NIDENT);
  head.machine = half(EI_NIDENT + 2);
  std::size_t header_size = head.cls == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (static_cast<std::size_t>(st.st_size) < header_size) return std::nullopt;
  return head;
}

bool later(const timespec& a, const timespec& b) {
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
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execve(path.c_str(), argv, environ);
    ::_exit(127);
  }
  ::close(out[1]);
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
    if (ready <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 4096) output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Waited for without reaping, so that the group's id stays its own until
  // the group is killed.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      ended = true;
      break;
    }
    if (left_ms() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) return std::optional<std::pair<std::string, int>>();
  return std::optional(std::pair{std::move(output), status});
}

// A second name for the old program file, so that it can be put back: a hard
// link, or a copy where the file system has none.
Result<std::string> keep_old_program(const fs::path& program) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rng;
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
  ok = ok && ::fchmod(to, st.st_mode & 07777) == 0 && ::fsync(to) == 0;
  std::string text = errno_text("the old program cannot be kept beside " + program.string());
  if (from >= 0) ::close(from);
  ok = ::close(to) == 0 && ok;
  if (ok) return kept;
  ::unlink(kept.c_str());
  return fail(text);
}

void sync_folder(const fs::path& program) {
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
  if (!head || (head->type != ET_EXEC && head->type != ET_DYN))
    return fail(std::string("the update is not a program for this machine: it is not an ELF executable"));
  if (head->cls != own->cls || head->data != own->data || head->machine != own->machine)
    return fail(std::string("the update is not a program for this machine: it is built for another kind of machine"));
  auto ran = run_check(path, limit);
  if (!ran) return fail(ran.error());
  if (!*ran)
    return fail("the new program did not pass its check: it did not answer and end within " +
                std::to_string(limit.count()) + " ms");
  const auto& [output, status] = **ran;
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
    mode = (st.st_mode & 0777) | S_IRUSR | S_IXUSR;
  }
  std::string temp = beside(target, kNewKind, "XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_text("the new program cannot be written beside " + program));
  auto abandon = [&](const std::string& why) {
    std::string text = errno_text(why);
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(text);
  };
  if (!write_all(fd, bytes)) return abandon("the new program could not be written");
  if (::fchmod(fd, mode) != 0) return abandon("the new program could not be made executable");
  if (::fsync(fd) != 0) return abandon("the new program could not be flushed");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon("the new program could not be written");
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
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return fail(errno_text("the new program could not be started"));
}

// ---- transfers ----

namespace {

using curl::EasyHandle;
using curl::SlistHandle;
using curl::UrlHandle;

struct ParsedUrl {
  std::string scheme;
  std::string origin;  // scheme://host:port, lower case, port always written
};

std::optional<ParsedUrl> parse_url(const std::string& url) {
  UrlHandle u(curl::url());
  if (!u || curl::url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl::url_get(u.get(), p, &v, flags) != CURLUE_OK) return std::nullopt;
    std::string s = v;
    curl::free(v);
    s = ascii_lower(s);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return ParsedUrl{*scheme, *scheme + "://" + *host + ":" + *port};
}

struct Limits {
  std::size_t body_limit;
  long connect_timeout_ms;
  long total_timeout_ms;  // 0: none (a slow transfer still ends)
  // The transfer ends when it brings fewer bytes a second than this over the window.
  long min_bytes_per_s = 1;
  long slow_window_s = 60;
};

struct Hooks {
  std::function<void(std::optional<std::size_t> length)> started;
  std::function<void(std::size_t bytes)> chunk;
  const std::atomic<bool>* stopping = nullptr;
};

struct Response {
  long status = 0;
  std::string body;
};

class Fetcher {
 public:
  explicit Fetcher(std::string plain_http_origin) : plain_http_origin_(std::move(plain_http_origin)) {}

  // Whether the address may be used at all: HTTPS, or the one plain-HTTP origin.
  Result<ParsedUrl> usable(const std::string& url) const {
    auto parsed = parse_url(url);
    if (!parsed) return fail("not a valid address: " + url);
    if (parsed->scheme == "https") return *parsed;
    if (parsed->scheme == "http" && !plain_http_origin_.empty() && parsed->origin == plain_http_origin_) return *parsed;
    return fail("updates are only fetched over HTTPS, not from " + url);
  }

  // GET, following redirects only within the address's own origin.
  Result<Response> get(std::string url, const std::vector<std::string>& headers, const Limits& limits,
                       const Hooks& hooks) const {
    auto first = usable(url);
    if (!first) return fail(first.error());
    for (int hop = 0; hop <= 5; ++hop) {
      State state{&limits, &hooks, nullptr, {}, false, false, {}};
      EasyHandle easy(curl::easy_init());
      if (!easy) return fail(std::string("the transfer could not be set up"));
      CURL* c = easy.get();
      state.easy = c;
      char errbuf[CURL_ERROR_SIZE] = {};
      SlistHandle list;
      for (const auto& h : headers) list.reset(curl::slist_append(list.release(), h.c_str()));
      curl::easy_setopt(c, CURLOPT_URL, url.c_str());
      curl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
      curl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
      curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl::easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
      // A maker on this machine is asked directly, never through a proxy named in the environment.
      if (is_loopback_host(url)) curl::easy_setopt(c, CURLOPT_PROXY, "");
      if (limits.total_timeout_ms > 0) curl::easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.total_timeout_ms);
      curl::easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.min_bytes_per_s);
      curl::easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.slow_window_s);
      curl::easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
      curl::easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
      curl::easy_setopt(c, CURLOPT_HEADERDATA, &state);
      curl::easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
      curl::easy_setopt(c, CURLOPT_WRITEDATA, &state);
      curl::easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl::easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl::easy_setopt(c, CURLOPT_XFERINFODATA, &state);
      if (!list) list.reset(curl::slist_append(nullptr, "Expect:"));
      curl::easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
      CURLcode rc = curl::easy_perform(c);
      if (!state.refusal.empty()) return fail(state.refusal);
      if (rc != CURLE_OK) {
        if (hooks.stopping && *hooks.stopping) return fail(std::string("the updater was stopped"));
        return fail(std::string("the transfer failed: ") + (errbuf[0] ? errbuf : curl::easy_strerror(rc)));
      }
      long status = 0;
      curl::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 300 && status < 400) {
        char* next = nullptr;
        curl::easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
        if (!next) return fail("the server answered " + std::to_string(status) + " without a new address");
        std::string target = next;
        auto parsed = parse_url(target);
        auto here = parse_url(url);
        if (!parsed || !here || parsed->origin != here->origin)
          return fail("a redirect to another origin was refused: " + target);
        url = target;
        continue;
      }
      if (status >= 200 && status < 300 && !state.started && hooks.started) hooks.started(std::nullopt);
      return Response{status, std::move(state.body)};
    }
    return fail(std::string("too many redirects"));
  }

 private:
  struct State {
    const Limits* limits;
    const Hooks* hooks;
    CURL* easy;
    std::string body;
    bool started;   // a 2xx answer's body has begun
    bool skipping;  // the answer is not 2xx: its body is not ours
    std::string refusal;
  };

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    std::string_view line(data, size * n);
    if (line != "\r\n" && line != "\n") return size * n;
    long status = 0;
    curl::easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return size * n;
    s->skipping = status >= 300;
    if (s->skipping) return size * n;
    curl_off_t length = -1;
    curl::easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && static_cast<std::uint64_t>(length) > s->limits->body_limit) {
      s->refusal = "the download is larger than " + size_text(s->limits->body_limit);
      return 0;
    }
    s->started = true;
    if (s->hooks->started)
      s->hooks->started(length >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(length)) : std::nullopt);
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    std::size_t bytes = size * n;
    if (s->skipping) return bytes;
    if (s->body.size() + bytes > s->limits->body_limit) {
      s->refusal = "the download is larger than " + size_text(s->limits->body_limit);
      return 0;
    }
    s->body.append(data, bytes);
    if (s->hooks->chunk) s->hooks->chunk(bytes);
    return bytes;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<State*>(user);
    return s->hooks->stopping && *s->hooks->stopping ? 1 : 0;
  }

  std::string plain_http_origin_;
};

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

// ---- the service ----

struct UpdaterService::Offer {
  std::uint32_t rid = 0;
  std::string version;
  std::string url;
  std::string signature;             // Base64 of the signature file
  std::shared_ptr<Attempt> attempt;  // under the service's mutex
};

// One download of an offer, from its start to the verified package.
struct UpdaterService::Attempt {
  bool and_install = false;
  std::mutex mutex;
  json events = json::array();  // not yet handed to the page
  bool done = false;            // verified (and installed, when asked to)
  bool failed = false;
  std::string error;
  bool reported = false;  // the page has had the failure
  shell::ReplyPtr waiter;
  std::string package;  // the verified bytes, kept for `install`

  // Caller holds mutex.
  void answer_waiter() {
    if (!waiter) return;
    if (failed) {
      reported = true;
      auto r = std::move(waiter);
      r->reject(error);
    } else if (!events.empty() || done) {
      auto r = std::move(waiter);
      json answer = {{"events", std::move(events)}, {"done", done}};
      events = json::array();
      r->resolve(answer);
    }
  }
  void push(json event) {
    std::lock_guard lock(mutex);
    // Pieces that arrive while the page is away are handed over as one.
    if (event["event"] == "Progress" && !events.empty() && events.back()["event"] == "Progress") {
      auto& last = events.back()["data"]["chunkLength"];
      last = last.get<std::uint64_t>() + event["data"]["chunkLength"].get<std::uint64_t>();
    } else {
      events.push_back(std::move(event));
    }
    answer_waiter();
  }
  void finish(Result<void> outcome) {
    std::lock_guard lock(mutex);
    if (outcome) {
      done = true;
    } else {
      failed = true;
      error = outcome.error();
      package.clear();
    }
    answer_waiter();
  }
};

UpdaterService::UpdaterService(UpdaterOptions options)
    : options_(std::move(options)),
      key_(parse_minisign_key_b64(options_.pubkey)),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {
  if (options_.program_path.empty()) {
    std::error_code ec;
    options_.program_path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  if (options_.program_args.empty()) options_.program_args = own_command_line();
  if (!options_.restart) options_.restart = exec_program;
  // File times come from the coarse clock: a file made after this reading is
  // never dated before it.
  clock_gettime(CLOCK_REALTIME_COARSE, &started_);
  downloads_.post([this] { remove_update_leftovers(options_.program_path, started_); });
}

UpdaterService::~UpdaterService() { *stopping_ = true; }

void UpdaterService::call(const std::string& operation, const json& args, shell::ReplyPtr reply) {
  if (operation == "check") return check(args, std::move(reply));
  if (operation == "download" || operation == "download_and_install")
    return download(operation, args, std::move(reply));
  if (operation == "install") return install(args, std::move(reply));
  reply->reject("the updater has no operation \"" + operation + "\"");
}

std::shared_ptr<UpdaterService::Offer> UpdaterService::find(const std::string& op, const json& args,
                                                            shell::ReplyPtr& reply) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer() ||
      args["rid"].get<std::int64_t>() < 0 || args["rid"].get<std::int64_t>() > UINT32_MAX) {
    reply->reject("argument \"rid\" of updater:" + op + " must be an update id");
    return nullptr;
  }
  auto rid = args["rid"].get<std::uint32_t>();
  std::lock_guard lock(mutex_);
  auto found = offers_.find(rid);
  if (found == offers_.end()) {
    reply->reject("no update with id " + std::to_string(rid) + " was offered");
    return nullptr;
  }
  return found->second;
}

void UpdaterService::check(const json& args, shell::ReplyPtr reply) {
  auto headers = header_lines(args);
  if (!headers) return reply->reject(headers.error());
  long timeout = options_.check_timeout_ms;
  if (args.contains("timeout") && !args["timeout"].is_null()) {
    if (!args["timeout"].is_number_unsigned() || args["timeout"].get<long>() <= 0)
      return reply->reject(std::string("argument \"timeout\" of updater:check must be a number of milliseconds"));
    timeout = args["timeout"].get<long>();
  }
  // An update that no key can verify would be offered at every start and never install.
  if (!key_) {
    if (!key_reported_.exchange(true))
      std::fprintf(stderr, "[lumeq] no update is offered: the compiled update key cannot be read: %s\n",
                   key_.error().c_str());
    return reply->resolve(nullptr);
  }
  auto current = parse_semver(options_.current_version);
  if (!current)
    return reply->reject("the program's own version is not a semantic version: " + options_.current_version);
  std::vector<std::string> lines = std::move(headers.value());
  lines.push_back("Accept: application/json");
  checks_.post([this, reply, lines, timeout, current = *current, stopping = stopping_] {
    Fetcher fetcher(plain_http_origin());
    Limits limits{options_.manifest_limit, options_.connect_timeout_ms, timeout};
    Hooks hooks{{}, {}, stopping.get()};
    std::string last_error = "no update endpoint is configured";
    for (const auto& endpoint : options_.endpoints) {
      auto answer = fetcher.get(endpoint, lines, limits, hooks);
      if (!answer) {
        last_error = answer.error();
        continue;
      }
      if (answer->status == 204) return reply->resolve(nullptr);
      if (answer->status != 200) {
        last_error = "the update service answered HTTP " + std::to_string(answer->status);
        continue;
      }
      json manifest = json::parse(answer->body, nullptr, false);
      auto text = [&](const char* k) -> const std::string* {
        auto it = manifest.is_object() ? manifest.find(k) : manifest.end();
        return manifest.is_object() && it != manifest.end() && it->is_string() ? it->get_ptr<const std::string*>()
                                                                               : nullptr;
      };
      const std::string *version = text("version"), *url = text("url"), *signature = text("signature");
      bool notes_ok = manifest.is_object() &&
                      (!manifest.contains("notes") || manifest["notes"].is_null() || manifest["notes"].is_string());
      if (!version || !url || !signature || !notes_ok)
        return reply->reject(std::string("the update service answered with an invalid manifest"));
      auto offered = parse_semver(*version);
      if (!offered || compare_semver(*offered, current) <= 0) return reply->resolve(nullptr);
      if (auto usable = fetcher.usable(*url); !usable)
        return reply->reject("the update service offered an unusable address: " + usable.error());
      auto offer = std::make_shared<Offer>();
      offer->version = *version;
      offer->url = *url;
      offer->signature = *signature;
      {
        std::lock_guard lock(mutex_);
        offer->rid = next_rid_++;
        offers_[offer->rid] = offer;
      }
      json body = manifest.contains("notes") && manifest["notes"].is_string() ? manifest["notes"] : json();
      return reply->resolve(
          {{"rid", offer->rid}, {"version", *version}, {"currentVersion", options_.current_version}, {"body", body}});
    }
    reply->reject(last_error);
  });
}

void UpdaterService::download(const std::string& operation, const json& args, shell::ReplyPtr reply) {
  auto offer = find(operation, args, reply);
  if (!offer) return;
  bool and_install = operation == "download_and_install";
  std::shared_ptr<Attempt> attempt;
  bool fresh = false;
  {
    std::lock_guard lock(mutex_);
    attempt = offer->attempt;
    bool over = attempt && attempt->failed && attempt->reported;
    if (!attempt || over) {
      attempt = std::make_shared<Attempt>();
      attempt->and_install = and_install;
      offer->attempt = attempt;
      fresh = true;
    } else if (attempt->and_install != and_install) {
      return reply->reject(std::string("another download of this update is running"));
    }
  }
  {
    std::lock_guard lock(attempt->mutex);
    if (attempt->waiter) return reply->reject(std::string("this download is already awaited"));
    attempt->waiter = std::move(reply);
    attempt->answer_waiter();
  }
  if (!fresh) return;
  downloads_.post([this, offer, attempt, stopping = stopping_] {
    auto outcome = [&]() -> Result<void> {
      if (!key_) return fail("no update can be trusted: " + key_.error());
      auto signature = decode_base64(offer->signature);
      if (!signature) return fail(std::string("the update's signature is not valid Base64"));
      Fetcher fetcher(plain_http_origin());
      Limits limits{options_.package_limit, options_.connect_timeout_ms, 0, options_.download_min_bytes_per_s,
                    options_.download_slow_window_s};
      Hooks hooks{[&](std::optional<std::size_t> length) {
                    json data = json::object();
                    if (length) data["contentLength"] = *length;
                    attempt->push({{"event", "Started"}, {"data", data}});
                  },
                  [&](std::size_t bytes) {
                    attempt->push({{"event", "Progress"}, {"data", {{"chunkLength", bytes}}}});
                  },
                  stopping.get()};
      auto answer = fetcher.get(offer->url, {}, limits, hooks);
      if (!answer) return fail(answer.error());
      if (answer->status != 200) return fail("the download answered HTTP " + std::to_string(answer->status));
      if (auto verified = verify_minisign(*key_, answer->body, *signature); !verified)
        return fail("the update was refused: " + verified.error());
      attempt->push({{"event", "Finished"}, {"data", nullptr}});
      if (!attempt->and_install) {
        std::lock_guard lock(attempt->mutex);
        attempt->package = std::move(answer->body);
        return {};
      }
      return install_program(options_.program_path, answer->body, options_.program_args, options_.restart,
                             std::chrono::milliseconds(options_.self_check_timeout_ms));
    }();
    attempt->finish(std::move(outcome));
  });
}

void UpdaterService::install(const json& args, shell::ReplyPtr reply) {
  auto offer = find("install", args, reply);
  if (!offer) return;
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(mutex_);
    attempt = offer->attempt;
  }
  std::string package;
  if (attempt) {
    std::lock_guard lock(attempt->mutex);
    if (!attempt->and_install && attempt->done) package = std::move(attempt->package);
  }
  if (package.empty()) return reply->reject(std::string("this update has not been downloaded"));
  {
    std::lock_guard lock(mutex_);
    offer->attempt.reset();  // a new download is needed after this
  }
  downloads_.post([this, reply, package = std::move(package)] {
    if (auto installed = install_program(options_.program_path, package, options_.program_args, options_.restart,
                                         std::chrono::milliseconds(options_.self_check_timeout_ms));
        !installed)
      return reply->reject(installed.error());
    reply->resolve(nullptr);
  });
}

}  // namespace lumeq::services

namespace lumeq::services {

UpdaterOptions updater_options(const shell::AppContext& ctx) {
  UpdaterOptions o;
  o.endpoints = ctx.updater.endpoints;
  o.pubkey = ctx.updater.pubkey;
  o.current_version = ctx.identity.version;
  o.maker_origin = ctx.maker_origin;
  return o;
}

// A maker's origin on plain HTTP is usable only when it is a loopback address
// (the test build's local service).
std::string UpdaterService::plain_http_origin() const {
  auto maker = parse_url(options_.maker_origin);
  if (!maker || maker->scheme != "http") return {};
  static const std::vector<std::string> loopback = {"127.0.0.1", "localhost", "[::1]"};
  std::string host = maker->origin.substr(7, maker->origin.rfind(':') - 7);
  for (const auto& l : loopback)
    if (host == l) return maker->origin;
  return {};
}

}  // namespace lumeq::services
