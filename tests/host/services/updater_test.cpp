/*
 * Tests the updater service end to end against a loopback HTTP server that plays the maker's
 * update service: a check answers a signed manifest, and a download fetches the package, verifies
 * its minisign signature against a key pair made for each test, checks that the package runs here,
 * replaces the program file beside it and restarts. The UpdaterTest fixture writes an old test
 * program into a temporary folder and builds a service whose restart is only recorded. It drives
 * operations through the shell-style call helper, and run polls a download operation until an
 * answer says done or an error comes back. UpdateServer's mutex guards the fields a test sets
 * against the handler that reads them.
 */
#include <elf.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "http_server.h"
#include "services/minisign.h"
#include "services/updater.h"
#include "support.h"
#include "thread_limit.h"

namespace lumeq::services {
namespace {

using nlohmann::json;
using test::call;
namespace fs = std::filesystem;

// sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
// buffer is one byte longer than the encoded text; for 3 input bytes it is 5, four characters plus
// the NUL.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL so the string holds only the padded base64 characters.
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair made for the test, and signature files in minisign's format.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // The key id is 8 random bytes per signer, so two signers differ in it unless a test passes one
  // explicitly to sign.
  std::string id = std::string(8, '\0');

  // sodium_init must succeed before any key or random call; each Signer gets a fresh key pair and
  // id.
  Signer() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id.data(), id.size());
  }
  // The public-key file is a comment line, then base64 of the two letters "Ed", the key id and the
  // raw public key.
  std::string public_file() const {
    std::string line = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return "untrusted comment: minisign public key test\n" + b64(line) + "\n";
  }
  // The updater's key setting is base64 of the whole file text, comment line included, so the key
  // bytes end up encoded twice.
  std::string pubkey_setting() const { return b64(public_file()); }

  // A detached Ed25519 signature of exactly the given bytes, crypto_sign_BYTES long.
  std::string sign_raw(std::string_view data) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return sig;
  }
  // The signature file; `prehashed` signs the BLAKE2b-512 hash ("ED").
  std::string sign(std::string_view data, bool prehashed = true, std::string trusted = "timestamp:1 file:lumeq",
                   std::optional<std::string> key_id = std::nullopt) const {
    std::string sig;
    // The prehashed form hashes the data with unkeyed BLAKE2b at its largest output size and signs
    // that hash; the other form signs the data itself. The tag written below, "ED" or "Ed", tells
    // a verifier which was done.
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      sig = sign_raw(std::string_view(reinterpret_cast<const char*>(h), sizeof h));
    } else {
      sig = sign_raw(data);
    }
    // The global signature covers the data signature followed by the trusted comment, so altering
    // the comment or swapping in another data signature breaks it. key_id lets a second signer
    // claim the first one's id.
    std::string global = sign_raw(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" +
           b64((prehashed ? "ED" : "Ed") + key_id.value_or(id) + sig) + "\ntrusted comment: " + trusted + "\n" +
           b64(global) + "\n";
  }
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The temporary stream is flushed and closed at the end of its statement, before the permissions
// are set; the default 0755 lets the written program run.
void write_file(const fs::path& p, std::string_view text, fs::perms perms = fs::perms(0755)) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}
// Sorted so that tests compare whole folders against fixed lists; hidden names starting with a dot
// are included.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets or clears the immutable attribute; false where the file system or the
// process's privileges do not allow it.
bool set_immutable(const std::string& path, bool on) {
  // Reads the current flags and changes only the immutable bit; when GETFLAGS fails, ok is false
  // and the short-circuit skips SETFLAGS.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Waits until the clock of file times has passed the file's last change, as
// the next start of the program would be.
void wait_until_older(const fs::path& p) {
  // lstat reads a symbolic link's own change time rather than its target's. The loop polls every 2
  // ms until the coarse real-time clock is strictly past the file's change time, so a service made
  // afterwards starts later than the file's last change.
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// One mebibyte, 1048576 bytes.
constexpr std::size_t MB = 1 << 20;

// A program of this machine that answers its check the given way (see the test
// program), with `tail` inside to tell packages apart; `size` pads it to exactly
// that many bytes.
std::string test_program(std::string_view mode = "answer", std::string_view tail = "", std::size_t size = 0) {
  // The bytes are the test program, then the tail, then padding, and the mark comes last so it
  // ends the file. Padding byte i is i * 7 + i / 4096 cut to a char, so the filler is not one
  // repeated byte. With size 0, or a size already reached, nothing is padded; with size 3 * MB the
  // loop stops when bytes plus mark reach exactly 3 * MB.
  std::string bytes = read_file(LUMEQ_UPDATE_TEST_PROGRAM) + std::string(tail);
  std::string mark = "lumeq-test-check:" + std::string(mode);
  for (std::size_t i = 0; bytes.size() + mark.size() < size; ++i) bytes += static_cast<char>(i * 7 + i / 4096);
  return bytes + mark;
}

// An ELF header alone (a whole page, so that only its fields are wrong).
std::string elf_header(unsigned char cls, std::uint16_t type, std::uint16_t machine) {
  // A zeroed page carrying the ELF magic, the class, little-endian data and the current version.
  // e_type and e_machine are the two 16-bit fields right after e_ident, at offsets EI_NIDENT and
  // EI_NIDENT + 2, written low byte first to match ELFDATA2LSB; ET_EXEC, which is 2, becomes the
  // bytes 2 and 0.
  std::string h(4096, '\0');
  std::memcpy(h.data(), ELFMAG, SELFMAG);
  h[EI_CLASS] = static_cast<char>(cls);
  h[EI_DATA] = ELFDATA2LSB;
  h[EI_VERSION] = EV_CURRENT;
  h[EI_NIDENT] = static_cast<char>(type & 0xff);
  h[EI_NIDENT + 1] = static_cast<char>(type >> 8);
  h[EI_NIDENT + 2] = static_cast<char>(machine & 0xff);
  h[EI_NIDENT + 3] = static_cast<char>(machine >> 8);
  return h;
}

// The maker's service on a loopback port: the update check answers `manifest`
// (a status and a body), the package lies under /pkg.
class UpdateServer {
 public:
  // A status after "HTTP/1.1 ", a body, and extra header lines that each end in CRLF; the default
  // answers a check with 204 No Content.
  struct Answer {
    std::string status = "204 No Content";
    std::string body;
    std::string headers;
  };
  // Guards check, package, requests and the transfer settings that serve reads at its start; serve
  // lets go of it before streaming, so a test can change the offer while a package is being sent.
  std::mutex mutex;
  Answer check;
  std::string package;
  // The package is sent in pieces of this many bytes; before piece i the server
  // waits until `released` > i - 1, so the test sees each piece's events.
  std::size_t piece = 0;
  // Atomic so that the test can raise it without the mutex while the handler polls it between
  // pieces.
  std::atomic<int> released{0};
  std::optional<std::size_t> announced_length;  // a Content-Length other than the package's
  // When false, no Content-Length is sent and the body ends only when the connection closes.
  bool send_length = true;
  bool trickle = false;  // the package at two bytes a second
  // Every request, in the order it arrived, recorded under the mutex.
  std::vector<test::HttpRequest> requests;

  UpdateServer() = default;
  // Lets a second server listen on another loopback address.
  explicit UpdateServer(std::string address) : address_(std::move(address)) {}

 private:
  // Declared before http, so it is already set when http is constructed with it; members are
  // initialised in declaration order, whatever the constructor writes.
  std::string address_ = "127.0.0.1";

 public:
  // Every request is forwarded to serve on this object. Being the last member, http is destroyed
  // before the other members.
  test::HttpServer http{[this](const test::HttpRequest& req, const std::function<bool(const std::string&)>& send,
                               const std::atomic<bool>& stopping) { serve(req, send, stopping); },
                        address_};

  std::string origin() const { return http.origin(); }

 private:
  // Routes by path alone; every answer closes the connection after its body.
  void serve(const test::HttpRequest& req, const std::function<bool(const std::string&)>& send,
             const std::atomic<bool>& stopping) {
    std::unique_lock lock(mutex);
    requests.push_back(req);
    auto answer = [&](const Answer& a) {
      send("HTTP/1.1 " + a.status + "\r\nContent-Length: " + std::to_string(a.body.size()) +
           "\r\nConnection: close\r\n" + a.headers + "\r\n" + a.body);
    };
    // The check answers whatever the test last set in check.
    if (req.path == "/api/lumeq/update-check") return answer(check);
    // /moved redirects within the same origin; /elsewhere redirects to port 9 on another loopback
    // address; /missing answers 404; any other path but /pkg answers 500.
    if (req.path == "/moved") return answer({"302 Found", "", "Location: /pkg\r\n"});
    if (req.path == "/elsewhere") return answer({"302 Found", "", "Location: http://127.0.0.2:9/pkg\r\n"});
    if (req.path == "/missing") return answer({"404 Not Found", "gone", ""});
    if (req.path != "/pkg") return answer({"500 Internal Server Error", "", ""});
    // The package and the settings are copied while the lock is held, so a later offer does not
    // change a transfer that is already running.
    std::string body = package;
    // Trickle sends one byte per piece; otherwise piece sets the size, and 0 means the whole body
    // in one send. With piece = MB and a 3 MB body there are three sends, for i = 0, 1 and 2.
    std::size_t step = trickle ? 1 : piece ? piece : body.size();
    bool slow = trickle;
    std::string length =
        send_length ? "Content-Length: " + std::to_string(announced_length.value_or(body.size())) + "\r\n" : "";
    lock.unlock();
    // The headers go first; when that send fails, nothing more is sent.
    if (!send("HTTP/1.1 200 OK\r\n" + length + "Connection: close\r\n\r\n")) return;
    for (std::size_t at = 0, i = 0; at < body.size(); at += step, ++i) {
      // Piece i waits until released is at least i, so piece 0 goes at once; the wait also ends
      // when the server is stopping. Trickle skips this gate.
      while (!slow && released.load() < static_cast<int>(i) && !stopping)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Half a second per byte, two bytes a second.
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (stopping || !send(body.substr(at, step))) return;
    }
  }
};

// The manifest carries the signature as base64 of the whole signature file; notes appear only when
// given. Cases that pass "x" have no valid signature.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature_file,
                     std::optional<std::string> notes = std::nullopt) {
  json m = {{"version", version}, {"url", url}, {"signature", b64(signature_file)}};
  if (notes) m["notes"] = *notes;
  return m.dump();
}

// Shared so that the recording restart lambda holds its own reference to the list.
struct Restart {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
};

// Member order matters: dir exists before program names a path in it, and the constructor writes
// the old program before the service is made.
class UpdaterTest : public ::testing::Test {
 protected:
  Signer signer;
  UpdateServer server;
  test::TempDir dir;
  // expect_untouched requires this file to be the only entry in the folder.
  std::string program = dir.str("lumeq");
  // The tail "old program" makes it differ from every package a test offers.
  std::string old_program = test_program("answer", "old program");
  std::shared_ptr<Restart> restarts = std::make_shared<Restart>();
  std::unique_ptr<UpdaterService> service;

  UpdaterTest() {
    write_file(program, old_program);
    service = make_service();
  }

  // The options of a service against the test's maker, for the test's program.
  UpdaterOptions options() {
    // maker_origin equals the server's loopback origin, which is what lets these tests use plain
    // HTTP; the program's arguments start with its own path.
    UpdaterOptions o;
    o.endpoints = {server.origin() + "/api/lumeq/update-check"};
    o.pubkey = signer.pubkey_setting();
    o.current_version = "1.0.6";
    o.maker_origin = server.origin();
    o.program_path = program;
    o.program_args = {program, "--automation"};
    return o;
  }

  // The defaults are an 8 MB package limit, a 30 s slow window and a 5000 ms check of the new
  // program. The restart is replaced by a recorder that always succeeds, so fixture services never
  // exec.
  std::unique_ptr<UpdaterService> make_service(std::size_t package_limit = 8 * MB, long slow_window_s = 30,
                                               long self_check_timeout_ms = 5000) {
    UpdaterOptions o = options();
    o.package_limit = package_limit;
    o.download_slow_window_s = slow_window_s;
    o.self_check_timeout_ms = self_check_timeout_ms;
    auto r = restarts;
    o.restart = [r](const std::string& p, const std::vector<std::string>& args) -> Result<void> {
      std::lock_guard lock(r->mutex);
      r->calls.emplace_back(p, args);
      return {};
    };
    return std::make_unique<UpdaterService>(o);
  }

  // Offers version 1.0.7, newer than the current 1.0.6, with the package at the given path on this
  // server, under the server's mutex.
  void offer(const std::string& package, const std::string& signature_file, const std::string& path = "/pkg",
             std::optional<std::string> notes = "Faster canvas.") {
    std::lock_guard lock(server.mutex);
    server.package = package;
    server.check = {"200 OK", manifest("1.0.7", server.origin() + path, signature_file, notes),
                    "Content-Type: application/json\r\n"};
  }

  json check_ok() {
    // Headers go as an array of [name, value] pairs. No update is answered as JSON null, and a
    // failure also returns null here after the failed expectation.
    auto a = call(*service, "check", {{"headers", json::array({json::array({"X-App-Version", "1.0.6"})})}});
    EXPECT_TRUE(a.ok) << a.payload;
    return a.ok ? a.value() : json();
  }

  struct Outcome {
    std::vector<json> events;
    std::optional<std::string> error;
  };
  // Calls the download operation until it is done or refused.
  Outcome run(std::uint32_t rid, const std::string& op = "download_and_install",
              const std::function<void(const json&)>& each = {}) {
    // Each answer carries a batch of events and a done flag; events are gathered across calls, the
    // hook sees every answer, the final one included, and an error answer ends the run with its
    // message. 100000 rounds bound the loop.
    Outcome out;
    for (int i = 0; i < 100000; ++i) {
      auto a = call(*service, op, {{"rid", rid}});
      if (!a.ok) {
        out.error = a.payload;
        return out;
      }
      auto v = a.value();
      for (auto& e : v["events"]) out.events.push_back(e);
      if (each) each(v);
      if (v["done"].get<bool>()) return out;
    }
    ADD_FAILURE() << "the download never ended";
    return out;
  }

  // The program file as it was, still starting, and nothing beside it.
  void expect_untouched() {
    EXPECT_EQ(read_file(program), old_program);
    auto starts = check_new_program(program, std::chrono::seconds(10));
    EXPECT_TRUE(starts) << starts.error();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"lumeq"});
    std::lock_guard lock(restarts->mutex);
    EXPECT_TRUE(restarts->calls.empty());
  }
};

// Build metadata and pre-release parts are accepted; leading zeros, empty parts or identifiers, a
// fourth number, a prefix, spaces and a major number too large for its integer are refused.
TEST(SemVerTest, ReadsSemanticVersionsOnly) {
  for (const char* good : {"1.0.6", "0.0.0", "10.20.30", "1.0.7-beta.1", "1.0.7+build.5", "1.0.7-rc-1+x"})
    EXPECT_TRUE(parse_semver(good)) << good;
  for (const char* bad : {"", "1.0", "1.0.7.1", "v1.0.7", "01.0.7", "1.0.07", "1.0.7-", "1.0.7-01", "1.0.7+",
                          "1.0.7-beta..1", "1.0.x", " 1.0.7", "1.0.7 ", "-1.0.7", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

// A pre-release sorts below its release, numeric identifiers compare as numbers (beta.2 below
// beta.11), and a numeric identifier sorts below an alphanumeric one (alpha.1 below alpha.beta).
TEST(SemVerTest, OrdersByPrecedence) {
  const char* ascending[] = {"1.0.6-alpha",  "1.0.6-alpha.1", "1.0.6-alpha.beta", "1.0.6-beta",
                             "1.0.6-beta.2", "1.0.6-beta.11", "1.0.6-rc.1",       "1.0.6",
                             "1.0.7",        "1.1.0",         "1.10.0",           "2.0.0"};
  // Each adjacent pair is checked in both directions.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compare_semver(*parse_semver(ascending[i]), *parse_semver(ascending[i + 1])), 0)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_semver(*parse_semver(ascending[i + 1]), *parse_semver(ascending[i])), 0);
  }
  // Build metadata plays no part in the order.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.7+a"), *parse_semver("1.0.7+b")), 0);
}

TEST(MinisignTest, ReadsTheConfiguredKeyForm) {
  Signer s;
  auto key = parse_minisign_key_b64(s.pubkey_setting());
  ASSERT_TRUE(key) << key.error();
  // The key id read from the setting is the signer's own.
  EXPECT_EQ(std::string(key->key_id.begin(), key->key_id.end()), s.id);
  // The build's default key: a minisign public-key file whose secret nobody holds.
  auto fallback = parse_minisign_key_b64(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzcwRjNGQjZDMEQ3RjQ0OQpSV1JKOU5mQXRqOFBkMVJGaWR1aDkySlJiaU1s"
      "M1RiVzc4TC9BQUxIWnFGRThQWFlBL0IrNUVmMwo=");
  // The build's default key setting must parse.
  EXPECT_TRUE(fallback) << fallback.error();
  // Empty and malformed settings are refused.
  for (const char* bad : {"", "bm90IGEga2V5", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldS\n"})
    EXPECT_FALSE(parse_minisign_key_b64(bad)) << bad;
}

// Both signature forms verify, and one appended byte makes each fail.
TEST(MinisignTest, VerifiesBothFormsAndRefusesEveryAlteration) {
  Signer s, other;
  auto key = *parse_minisign_key(s.public_file());
  const std::string data = "the new program";
  for (bool prehashed : {true, false}) {
    EXPECT_TRUE(verify_minisign(key, data, s.sign(data, prehashed))) << prehashed;
    EXPECT_FALSE(verify_minisign(key, data + "!", s.sign(data, prehashed)));
  }
  std::string good = s.sign(data);
  // The search starts at offset 10 because "untrusted comment: " holds "trusted comment: " at
  // offset 2; adding 17, the length of "trusted comment: ", lands on the first byte of the comment
  // text.
  auto trusted_at = good.find("trusted comment: ", 10) + 17;
  std::string altered_comment = good;
  // Flipping the lowest bit turns 't' into 'u', a one-bit change to the trusted comment.
  altered_comment[trusted_at] ^= 1;
  struct Case {
    const char* name;
    std::string signature;
    const char* reason;
  } cases[] = {
      {"another key's id", other.sign(data), "another key"},
      {"another key, same id", other.sign(data, true, "timestamp:1 file:lumeq", s.id), "does not match the file"},
      {"altered trusted comment", altered_comment, "trusted comment"},
      {"truncated", good.substr(0, good.size() / 2), "not a minisign signature"},
      {"last line cut", good.substr(0, good.size() - 20), "global signature"},
      {"no comment lines", good.substr(good.find('\n') + 1), "not a minisign signature"},
      {"unknown algorithm",
       "untrusted comment: x\n" + b64("Xx" + s.id + std::string(64, 'a')) + "\ntrusted comment: t\n" +
           b64(std::string(64, 'b')) + "\n",
       "unknown algorithm"},
      {"extra line", good + "more\n", "not a minisign signature"},
  };
  // Each altered signature must fail, and its message must contain the expected reason.
  for (const auto& c : cases) {
    auto r = verify_minisign(key, data, c.signature);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.name << ": " << r.error();
  }
}

// None of these versions is offered: no content, the same version, an older one, a pre-release of
// the current version, which ranks below it, and texts that are not semantic versions.
TEST_F(UpdaterTest, NoUpdateWhenTheServiceHasNothingNewer) {
  struct Case {
    const char* name;
    UpdateServer::Answer answer;
  } cases[] = {
      {"204", {"204 No Content", "", ""}},
      {"equal", {"200 OK", manifest("1.0.6", server.origin() + "/pkg", "x"), ""}},
      {"older", {"200 OK", manifest("1.0.5", server.origin() + "/pkg", "x"), ""}},
      {"pre-release of this version", {"200 OK", manifest("1.0.6-rc.1", server.origin() + "/pkg", "x"), ""}},
      {"not a version", {"200 OK", manifest("newest", server.origin() + "/pkg", "x"), ""}},
      {"four parts", {"200 OK", manifest("1.0.7.1", server.origin() + "/pkg", "x"), ""}},
      {"prefixed", {"200 OK", manifest("v2.0.0", server.origin() + "/pkg", "x"), ""}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(server.mutex);
      server.check = c.answer;
    }
    // check_ok expects success with a null answer.
    EXPECT_EQ(check_ok(), json()) << c.name;
  }
}

TEST_F(UpdaterTest, AnOfferCarriesItsVersionAndNotesAndTheRequestItsHeaders) {
  offer("pkg", signer.sign("pkg"));
  auto v = check_ok();
  EXPECT_EQ(v["version"], "1.0.7");
  EXPECT_EQ(v["currentVersion"], "1.0.6");
  EXPECT_EQ(v["body"], "Faster canvas.");
  // The rid names this offer in later download and install calls.
  EXPECT_TRUE(v["rid"].is_number_unsigned());
  {
    std::lock_guard lock(server.mutex);
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].method, "GET");
    // The header reached the server, where it is looked up by its lower-case name.
    EXPECT_EQ(server.requests[0].headers["x-app-version"], "1.0.6");
  }
  // Without notes, the offer's body is null.
  offer("pkg", signer.sign("pkg"), "/pkg", std::nullopt);
  EXPECT_TRUE(check_ok()["body"].is_null());
}

TEST_F(UpdaterTest, AFailedCheckIsRefusedWithAReason) {
  struct Case {
    const char* name;
    UpdateServer::Answer answer;
    const char* reason;
  } cases[] = {
      {"server error", {"500 Internal Server Error", "", ""}, "HTTP 500"},
      {"not JSON", {"200 OK", "<html>", ""}, "invalid manifest"},
      {"no signature", {"200 OK", R"({"version":"1.0.7","url":"https://a.example/p"})", ""}, "invalid manifest"},
      {"notes not a text",
       {"200 OK", R"({"version":"1.0.7","url":"u","signature":"s","notes":3})", ""},
       "invalid manifest"},
      {"plain HTTP elsewhere",
       {"200 OK", manifest("1.0.7", "http://127.0.0.2:9/pkg", "x"), ""},
       "only fetched over HTTPS"},
      {"redirect away", {"302 Found", "", "Location: http://127.0.0.2:9/api/lumeq/update-check\r\n"}, "another origin"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(server.mutex);
      server.check = c.answer;
    }
    auto a = call(*service, "check", json::object());
    ASSERT_FALSE(a.ok) << c.name;
    EXPECT_NE(a.payload.find(c.reason), std::string::npos) << c.name << ": " << a.payload;
  }
  // Here headers come as an object of name to value; a CR LF in a value is refused with exactly
  // this message.
  auto bad = call(*service, "check", {{"headers", {{"X-Bad", "a\r\nHost: b"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.payload, "the value of the header X-Bad holds a line break");
}

// A start makes the updater long before anything is fetched; the HTTP library
// (and the TLS libraries under it) would cost every start its loading.
TEST(UpdaterStartTest, TheProgramsUpdaterIsMadeWithoutLoadingTheHttpLibrary) {
  // Scans this process's memory maps for any libcurl mapping.
  auto curl_mapped = [] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.find("libcurl") != std::string::npos) return true;
    return false;
  };
  // It must be absent before the service is made, or the check after it would prove nothing.
  ASSERT_FALSE(curl_mapped());
  core::AppContext ctx;
  ctx.maker_origin = "http://127.0.0.1:9";
  ctx.updater.endpoints = {ctx.maker_origin + "/api/lumeq/update-check"};
  ctx.identity.version = "1.0.6";
  // The options come from the application context, as at a start of the program.
  UpdaterService service(updater_options(ctx));
  EXPECT_FALSE(curl_mapped());
}

// The test build's maker runs on this machine; a proxy in the environment
// would carry the check (and the package) elsewhere.
TEST_F(UpdaterTest, TheLoopbackMakerIsAskedDirectlyWithAProxyInTheEnvironment) {
  // With a proxy set in the environment, the check and the package must still go straight to the
  // loopback server, so the proxy must see no paths.
  test::EnvironmentProxy proxy;
  std::string package = test_program("answer", "");
  offer(package, signer.sign(package));
  auto offered = check_ok();
  ASSERT_EQ(offered["version"], "1.0.7");
  auto out = run(offered["rid"].get<std::uint32_t>());
  EXPECT_FALSE(out.error) << *out.error;
  EXPECT_EQ(read_file(program), package);
  EXPECT_EQ(proxy.paths(), std::vector<std::string>{});
}

// Plain HTTP is for the test build's maker service on this machine only.
TEST_F(UpdaterTest, AnEndpointOnPlainHttpIsAskedOnlyWhenItIsTheLoopbackMaker) {
  {
    std::lock_guard lock(server.mutex);
    server.check = {"204 No Content", "", ""};
  }
  // The port with its colon, such as ":41234", cut from after the last colon of the origin.
  const std::string port = server.origin().substr(server.origin().rfind(':'));
  struct Case {
    const char* name;
    std::string maker_origin;
    bool asked;
  } cases[] = {
      {"no maker origin", "", false},
      {"a maker elsewhere on plain HTTP", "http://updates.example.test" + port, false},
      {"the maker on HTTPS", "https://127.0.0.1" + port, false},
      {"the loopback maker", server.origin(), true},
  };
  // Each service has only a check endpoint; comparing the connection count before and after tells
  // whether the endpoint was reached at all.
  for (const auto& c : cases) {
    UpdaterOptions o;
    o.endpoints = {server.origin() + "/api/lumeq/update-check"};
    o.pubkey = signer.pubkey_setting();
    o.current_version = "1.0.6";
    o.maker_origin = c.maker_origin;
    UpdaterService strict(o);
    // Refused cases must not open even one connection.
    const int before = server.http.connections();
    auto a = call(strict, "check", json::object());
    if (c.asked) {
      EXPECT_TRUE(a.ok) << c.name << ": " << a.payload;
      EXPECT_EQ(server.http.connections(), before + 1) << c.name;
    } else {
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_NE(a.payload.find("only fetched over HTTPS"), std::string::npos) << c.name << ": " << a.payload;
      EXPECT_EQ(server.http.connections(), before) << c.name;
    }
  }
}

TEST_F(UpdaterTest, ProgressInPiecesOfOneMegabyteThenTheProgramIsReplacedAndStarted) {
  // Padded to exactly 3 MB, so the server sends three pieces of 1 MB.
  std::string package = test_program("answer", "", 3 * MB);
  ASSERT_EQ(package.size(), 3 * MB);
  offer(package, signer.sign(package));
  server.piece = MB;
  auto rid = check_ok()["rid"].get<std::uint32_t>();

  std::size_t total = 0, received = 0;
  std::vector<long> percents;
  auto out = run(rid, "download_and_install", [&](const json& answer) {
    for (const auto& e : answer["events"]) {
      if (e["event"] == "Started") total = e["data"]["contentLength"].get<std::size_t>();
      if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<std::size_t>();
    }
    // The server holds back the next piece until this one was seen whole.
    if (received == static_cast<std::size_t>(server.released + 1) * MB) {
      // 33.3 rounds to 33, 66.7 to 67, and 3 MB of 3 MB gives 100.
      percents.push_back(std::lround(static_cast<double>(received) * 100 / static_cast<double>(total)));
      ++server.released;
    }
  });
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(total, 3 * MB);
  EXPECT_EQ(percents, (std::vector<long>{33, 67, 100}));
  ASSERT_GE(out.events.size(), 3u);
  EXPECT_EQ(out.events.front()["event"], "Started");
  // The last event is Finished, with null data.
  EXPECT_EQ(out.events.back(), (json{{"event", "Finished"}, {"data", nullptr}}));

  EXPECT_EQ(read_file(program), package);
  // The replaced program keeps its owner execute bit.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"lumeq"});
  std::lock_guard lock(restarts->mutex);
  // One recorded restart, with the program's path and the configured arguments.
  ASSERT_EQ(restarts->calls.size(), 1u);
  EXPECT_EQ(restarts->calls[0].first, program);
  EXPECT_EQ(restarts->calls[0].second, (std::vector<std::string>{program, "--automation"}));
}

TEST_F(UpdaterTest, GoodPackagesInBothSignatureFormsAndAfterASameOriginRedirect) {
  struct Case {
    const char* name;
    bool prehashed;
    const char* path;
    bool send_length;
  } cases[] = {{"prehashed", true, "/pkg", true},
               {"whole file", false, "/pkg", true},
               {"redirected within the origin", true, "/moved", true},
               {"no length", true, "/pkg", false}};
  for (const auto& c : cases) {
    // Each case installs, so the old program is written back first.
    write_file(program, old_program);
    std::string package = test_program("answer", c.name);
    offer(package, signer.sign(package, c.prehashed), c.path);
    server.send_length = c.send_length;
    auto out = run(check_ok()["rid"].get<std::uint32_t>());
    ASSERT_FALSE(out.error) << c.name << ": " << *out.error;
    EXPECT_EQ(read_file(program), package) << c.name;
    // Started carries contentLength only when the server sent a length.
    EXPECT_EQ(out.events.front()["data"].contains("contentLength"), c.send_length) << c.name;
  }
}

TEST_F(UpdaterTest, ARefusedPackageLeavesTheProgramUntouched) {
  // 200 KiB of one byte; each case expects its own reason for refusing it.
  const std::string package(200 * 1024, 'p');
  std::string changed = package;
  changed[1234] = 'q';
  Signer other;
  std::string good = signer.sign(package);
  std::string comment = good;
  // Changes the 'f' of "file:lumeq" in the trusted comment and keeps the signatures as they were.
  comment[comment.find("file:lumeq")] = 'F';
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string path;
    std::optional<std::size_t> announced;
    const char* reason;
  } cases[] = {
      {"one byte changed", changed, good, "/pkg", {}, "does not match the file"},
      {"another key", package, other.sign(package), "/pkg", {}, "another key"},
      {"altered trusted comment", package, comment, "/pkg", {}, "trusted comment"},
      {"truncated signature", package, good.substr(0, 100), "/pkg", {}, "not a minisign signature"},
      {"redirect to another origin", package, good, "/elsewhere", {}, "another origin"},
      {"missing package", package, good, "/missing", {}, "HTTP 404"},
      {"truncated download", package.substr(0, 50 * 1024), signer.sign(package.substr(0, 50 * 1024)), "/pkg",
       50 * 1024 + 10, "transfer failed"},
  };
  for (const auto& c : cases) {
    offer(c.served, c.signature, c.path);
    // Only the truncated download announces a length, 10 bytes more than it sends, so the
    // connection closes short.
    server.announced_length = c.announced;
    auto out = run(check_ok()["rid"].get<std::uint32_t>());
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_NE(out.error->find(c.reason), std::string::npos) << c.name << ": " << *out.error;
    expect_untouched();
  }
  // Oversized: announced too large, or streamed past the limit without a length.
  service = make_service(100 * 1024);
  for (bool length : {true, false}) {
    offer(package, good);
    // Clears the truncated case's length so the real size is announced.
    server.announced_length.reset();
    server.send_length = length;
    auto out = run(check_ok()["rid"].get<std::uint32_t>());
    ASSERT_TRUE(out.error) << length;
    EXPECT_EQ(*out.error, "the download is larger than 102400 bytes");
    expect_untouched();
  }
}

TEST_F(UpdaterTest, AProgramFileThatCannotBeReplacedFailsCleanlyAndARetryStartsAgain) {
  const std::string package = test_program("answer", "new program");
  offer(package, signer.sign(package));
  auto rid = check_ok()["rid"].get<std::uint32_t>();

  // A folder in the program's place.
  fs::remove(program);
  // A folder with a file inside stands where the program was.
  fs::create_directory(program);
  write_file(fs::path(program) / "inside", "x");
  auto out = run(rid);
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->find("is not a regular file"), std::string::npos) << *out.error;
  // Nothing was left beside it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"lumeq"});
  EXPECT_TRUE(fs::is_directory(program));
  fs::remove_all(program);
  write_file(program, old_program);

  // A program file that may not be replaced: immutable (root may write anywhere
  // else), or in a folder that may not be written to. The new file, written
  // beside it in the first case, is removed again.
  if (set_immutable(program, true)) {
    auto denied = run(rid);
    set_immutable(program, false);
    ASSERT_TRUE(denied.error);
    EXPECT_NE(denied.error->find("cannot be replaced"), std::string::npos) << *denied.error;
    expect_untouched();
  }
  // Root ignores the folder's write permission, so this part runs only for other users; 0755 is
  // restored before the checks.
  if (geteuid() != 0) {
    fs::permissions(dir.path(), fs::perms(0555));
    auto denied = run(rid);
    fs::permissions(dir.path(), fs::perms(0755));
    ASSERT_TRUE(denied.error);
    EXPECT_NE(denied.error->find("cannot be written beside"), std::string::npos) << *denied.error;
    expect_untouched();
  }

  // The program's folder is gone: nothing can be written beside it.
  UpdaterOptions o;
  o.endpoints = {server.origin() + "/api/lumeq/update-check"};
  o.pubkey = signer.pubkey_setting();
  o.current_version = "1.0.6";
  o.maker_origin = server.origin();
  o.program_path = dir.str("gone/lumeq");
  o.restart = [](const std::string&, const std::vector<std::string>&) -> Result<void> { return {}; };
  UpdaterService elsewhere(o);
  auto offered = call(elsewhere, "check", json::object());
  ASSERT_TRUE(offered.ok) << offered.payload;
  auto refused = call(elsewhere, "download_and_install", {{"rid", offered.value()["rid"]}});
  // Retries while answers are still ok, at most 100 more times, until the refusal comes.
  for (int i = 0; refused.ok && i < 100; ++i)
    refused = call(elsewhere, "download_and_install", {{"rid", offered.value()["rid"]}});
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.payload.find("cannot be written beside"), std::string::npos) << refused.payload;

  // Once the program file can be replaced, the same offer installs.
  auto again = run(rid);
  ASSERT_FALSE(again.error) << *again.error;
  EXPECT_EQ(read_file(program), package);
}

TEST_F(UpdaterTest, DownloadThenInstallAndUnknownOffers) {
  const std::string package = test_program("answer", "new program");
  offer(package, signer.sign(package));
  auto rid = check_ok()["rid"].get<std::uint32_t>();
  // Install is refused before a download.
  auto early = call(*service, "install", {{"rid", rid}});
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.payload, "this update has not been downloaded");
  auto out = run(rid, "download");
  ASSERT_FALSE(out.error) << *out.error;
  // download leaves the program untouched until install is called.
  EXPECT_EQ(read_file(program), old_program);  // downloaded, verified, not installed
  auto installed = call(*service, "install", {{"rid", rid}});
  ASSERT_TRUE(installed.ok) << installed.payload;
  EXPECT_EQ(read_file(program), package);

  // An unknown rid, a rid given as a text, and an unknown operation are all refused.
  auto unknown = call(*service, "download_and_install", {{"rid", 999}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.payload, "no update with id 999 was offered");
  EXPECT_FALSE(call(*service, "download", {{"rid", "1"}}).ok);
  EXPECT_EQ(call(*service, "uninstall", json::object()).payload, "the updater has no operation \"uninstall\"");
}

// A download below 1 KiB/s over the window fails; the window is shortened here
// from the program's 30 s so that the test stays short.
TEST_F(UpdaterTest, ATricklingDownloadFailsWithinTheSlowWindowAndLeavesTheProgramUntouched) {
  // A 2 s slow window; at two bytes a second the 4096-byte package would need 2048 s, about 34
  // minutes, to arrive.
  service = make_service(8 * MB, 2);
  const std::string package(4096, 'p');
  offer(package, signer.sign(package));
  server.trickle = true;
  auto rid = check_ok()["rid"].get<std::uint32_t>();
  auto started = std::chrono::steady_clock::now();
  auto out = run(rid);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->find("too slow"), std::string::npos) << *out.error;
  // The refusal comes well before the package could ever arrive.
  EXPECT_LT(took, std::chrono::seconds(20));
  ASSERT_GE(out.events.size(), 2u);
  EXPECT_EQ(out.events.front()["event"], "Started");
  // The last event is Progress, since some bytes came but the transfer never finished.
  EXPECT_EQ(out.events.back()["event"], "Progress");  // some bytes came, never the end
  expect_untouched();
}

// Without a usable key no update could ever install: none is offered, the
// service is not asked, and one line says why.
TEST_F(UpdaterTest, AnUnreadableCompiledKeyOffersNoUpdateAndSaysSoOnce) {
  offer("pkg", signer.sign("pkg"));
  std::string cut = signer.public_file();
  cut.resize(cut.size() - 20);
  // Base64 of text that is no key, an empty setting, a setting that is not base64, and a key file
  // with its last 20 bytes cut.
  for (const std::string& pubkey : {b64("not a key"), std::string(), std::string("%%%"), b64(cut)}) {
    UpdaterOptions o;
    o.endpoints = {server.origin() + "/api/lumeq/update-check"};
    o.pubkey = pubkey;
    o.current_version = "1.0.6";
    o.maker_origin = server.origin();
    o.program_path = program;
    o.restart = [](const std::string&, const std::vector<std::string>&) -> Result<void> { return {}; };
    UpdaterService untrusting(o);
    // Standard error is captured across both checks, so the expected single line covers the two of
    // them.
    testing::internal::CaptureStderr();
    auto first = call(untrusting, "check", json::object());
    auto second = call(untrusting, "check", json::object());
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.ok) << pubkey << ": " << first.payload;
    EXPECT_EQ(first.value(), json()) << pubkey;
    ASSERT_TRUE(second.ok) << pubkey << ": " << second.payload;
    EXPECT_EQ(second.value(), json()) << pubkey;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.rfind("[lumeq] no update is offered: the compiled update key cannot be read: ", 0), 0u) << log;
  }
  // None of these services ever reached the server.
  EXPECT_EQ(server.http.connections(), 0);
  expect_untouched();
}

// The real restart: the process becomes the new program, which leaves a mark.
TEST_F(UpdaterTest, TheInstalledProgramReplacesTheProcess) {
  std::string mark = dir.str("mark");
  std::string script = test_program("answer", "new program");
  offer(script, signer.sign(script));
  std::string program_path = program;
  std::string origin = server.origin();
  std::string pubkey = signer.pubkey_setting();
  // The fixture's service is destroyed before the fork; the child builds its own with no restart
  // hook, so the real restart runs there.
  service.reset();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The new program is given the path of the mark it writes.
    setenv("LUMEQ_TEST_MARK", mark.c_str(), 1);
    UpdaterOptions o;
    o.endpoints = {origin + "/api/lumeq/update-check"};
    o.pubkey = pubkey;
    o.current_version = "1.0.6";
    o.maker_origin = origin;
    o.program_path = program_path;
    o.program_args = {program_path, "--after-update"};
    UpdaterService real(o);
    auto offered = call(real, "check", json::object());
    // Exit codes 1, 2 and 3 mean the check failed, a download call failed, or the process never
    // changed; 7 can only come from the program that replaced it.
    if (!offered.ok) _exit(1);
    for (int i = 0; i < 1000; ++i)
      if (!call(real, "download_and_install", {{"rid", offered.value()["rid"]}}).ok) _exit(2);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(read_file(mark), "started --after-update\n");
  EXPECT_EQ(read_file(program), script);
  // What the old process kept until the exec is cleared at the next start.
  auto names = names_in(dir.path());
  // The backup, the program and the mark; the backup sorts first because '.' comes before letters.
  ASSERT_EQ(names.size(), 3u);
  ASSERT_EQ(names[0].rfind(".lumeq.backup-", 0), 0u) << names[0];
  EXPECT_EQ(read_file(dir.path() / names[0]), old_program);
  // The backup must be older than the next start before a new service is made.
  wait_until_older(dir.path() / names[0]);
  // A service made and destroyed at once stands for the next start; afterwards only the program
  // and the mark remain.
  make_service().reset();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"lumeq", "mark"}));
}

// Signed packages that are not a program of this machine, or not one that
// runs: refused before anything is replaced.
TEST_F(UpdaterTest, APackageThatDoesNotRunHereIsRefusedBeforeTheReplace) {
  // The new program's check may take at most 2000 ms.
  service = make_service(8 * MB, 30, 2000);
  std::string own = read_file("/proc/self/exe");
  // Reads this test binary's e_machine, low byte first, to pick a machine and a class that differ
  // from it.
  std::uint16_t own_machine = static_cast<std::uint16_t>(static_cast<unsigned char>(own[EI_NIDENT + 2]) |
                                                         static_cast<unsigned char>(own[EI_NIDENT + 3]) << 8);
  std::uint16_t foreign = own_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  unsigned char own_class = static_cast<unsigned char>(own[EI_CLASS]);
  unsigned char other_class = own_class == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
  // The real program must be over 2 MB, so that its first 1 MB is a cut-short real executable.
  std::string real = read_file(LUMEQ_PROGRAM);
  ASSERT_GT(real.size(), 2 * MB);
  test::TempDir marks;
  std::string pid_file = marks.str("hung-pid");
  // The hanging program's process id is read back from this file afterwards.
  setenv("LUMEQ_TEST_MARK", pid_file.c_str(), 1);
  struct Case {
    const char* name;
    std::string package;
    const char* reason;
  } cases[] = {
      {"a text file", "Release notes, not a program.\n", "not an ELF executable"},
      {"an empty file", "", "not an ELF executable"},
      {"a script that answers", "#!/bin/sh\nprintf 'lumeq: ready\\n'\n", "not an ELF executable"},
      {"another machine's program", elf_header(own_class, ET_EXEC, foreign), "another kind of machine"},
      {"another class", elf_header(other_class, ET_EXEC, own_machine), "another kind of machine"},
      {"an object file", elf_header(own_class, ET_REL, own_machine), "not an ELF executable"},
      {"the real program cut short", real.substr(0, MB), "did not pass its check"},
      {"a program that fails its check", test_program("fail"), "exited with status 1"},
      {"a program with another answer", test_program("wrong"), "a wrong answer"},
      {"a program that never ends", test_program("hang"), "within 2000 ms"},
  };
  for (const auto& c : cases) {
    offer(c.package, signer.sign(c.package));
    auto started = std::chrono::steady_clock::now();
    auto out = run(check_ok()["rid"].get<std::uint32_t>());
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_NE(out.error->find(c.reason), std::string::npos) << c.name << ": " << *out.error;
    // Each case, the hanging one included, must end within 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.name;
    expect_untouched();
  }
  // The hung check was killed, not left running.
  unsetenv("LUMEQ_TEST_MARK");
  // Signal 0 only asks whether the process exists; ESRCH says no process with that id is left.
  pid_t hung = std::stoi(read_file(pid_file));
  EXPECT_EQ(::kill(hung, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(UpdaterCheckTest, TheRealProgramAnswersItsCheckWithoutADisplay) {
  // No display: the check mode must not need one.
  std::vector<std::pair<std::string, std::string>> saved;
  // Both display variables are saved and removed, then restored before the expectation is checked.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = getenv(name)) saved.emplace_back(name, value);
    unsetenv(name);
  }
  auto checked = check_new_program(LUMEQ_PROGRAM, std::chrono::seconds(10));
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
  EXPECT_TRUE(checked) << checked.error();
}

// The new program is in place when the restart fails: the old one goes back.
TEST_F(UpdaterTest, ARestartThatFailsPutsTheOldProgramBack) {
  const std::string package = test_program("answer", "new program");
  offer(package, signer.sign(package));
  UpdaterOptions o = options();
  std::string in_place;
  // The hook reads the file at the moment of the restart, proving the new program was in place,
  // then fails.
  o.restart = [&](const std::string& p, const std::vector<std::string>&) -> Result<void> {
    in_place = read_file(p);
    return fail(std::string("the new program could not be started: Exec format error"));
  };
  service = std::make_unique<UpdaterService>(o);
  auto out = run(check_ok()["rid"].get<std::uint32_t>());
  ASSERT_TRUE(out.error);
  // The restart's message is passed through unchanged.
  EXPECT_EQ(*out.error, "the new program could not be started: Exec format error");
  EXPECT_EQ(in_place, package);
  expect_untouched();

  // The real exec, refused by the kernel (one argument beyond its limit).
  o.program_args = {program, std::string(256 * 1024, 'x')};
  o.restart = nullptr;
  service = std::make_unique<UpdaterService>(o);
  out = run(check_ok()["rid"].get<std::uint32_t>());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, "the new program could not be started: Argument list too long");
  expect_untouched();
}

// What a killed installation left beside the program is removed at the next
// start; nothing else is, nor what is newer than that start.
TEST_F(UpdaterTest, LeftoversOfAnInterruptedInstallAreRemovedAtTheNextStartAndNothingElse) {
  // No service runs while the files are made.
  service.reset();
  // Leftovers are ".lumeq.update-" or ".lumeq.backup-" followed by exactly six letters or digits;
  // "XXXXXX" counts too.
  const std::vector<std::string> leftovers = {".lumeq.update-a1B2c3", ".lumeq.update-XXXXXX", ".lumeq.backup-Z9y8X7"};
  // Kept: five or seven characters, a hyphen inside the six, a suffix after them, another prefix,
  // no leading dot, another word, nothing after the hyphen, and unrelated names.
  const std::vector<std::string> others = {".lumeq.update-a1B2c",
                                           ".lumeq.update-a1B2c3d",
                                           ".lumeq.update-a1B2-3",
                                           ".lumeq.update-a1B2c3.txt",
                                           ".other.update-a1B2c3",
                                           "lumeq.update-a1B2c3",
                                           ".lumeq.updater-a1B2c",
                                           ".lumeq.backup-",
                                           "notes.txt",
                                           "lumeq.old"};
  for (const auto& name : leftovers) write_file(dir.path() / name, "partial " + name);
  for (const auto& name : others) write_file(dir.path() / name, "keep " + name);
  // A folder and a symbolic link with leftover-like names must also be kept.
  fs::create_directory(dir.path() / ".lumeq.update-D1r000");
  write_file(dir.path() / ".lumeq.update-D1r000" / "inside", "keep");
  fs::create_symlink("notes.txt", dir.path() / ".lumeq.update-L1nk00");
  // The link was made last, so once it is older than the clock, every file made above is older
  // than the start.
  wait_until_older(dir.path() / ".lumeq.update-L1nk00");  // the last one made

  service = make_service();
  // Made after this start: another run of the program may be installing.
  write_file(dir.path() / ".lumeq.update-n3wer0", "being written");
  service.reset();  // its queued work done

  std::vector<std::string> expected = others;
  for (const char* name : {"lumeq", ".lumeq.update-D1r000", ".lumeq.update-L1nk00", ".lumeq.update-n3wer0"})
    expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  for (const auto& name : others) EXPECT_EQ(read_file(dir.path() / name), "keep " + name) << name;
  EXPECT_EQ(read_file(dir.path() / ".lumeq.update-D1r000" / "inside"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".lumeq.update-L1nk00"));
  EXPECT_EQ(read_file(program), old_program);
}

// The maker's origin is this machine by the same rule as a transfer's way past
// the environment's proxy: any address of 127.0.0.0/8.
TEST_F(UpdaterTest, AMakerAnywhereOnTheLoopbackRangeIsAskedDirectlyOverPlainHttp) {
  UpdateServer elsewhere("127.0.0.2");
  test::EnvironmentProxy proxy;
  const std::string package = test_program("answer", "from 127.0.0.2");
  {
    std::lock_guard lock(elsewhere.mutex);
    elsewhere.package = package;
    elsewhere.check = {"200 OK", manifest("1.0.7", elsewhere.origin() + "/pkg", signer.sign(package)), ""};
  }
  UpdaterOptions o = options();
  o.endpoints = {elsewhere.origin() + "/api/lumeq/update-check"};
  o.maker_origin = elsewhere.origin();
  o.restart = [](const std::string&, const std::vector<std::string>&) -> Result<void> { return {}; };
  service = std::make_unique<UpdaterService>(o);
  auto offered = check_ok();
  ASSERT_EQ(offered["version"], "1.0.7");
  auto out = run(offered["rid"].get<std::uint32_t>());
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(read_file(program), package);
  EXPECT_EQ(proxy.paths(), std::vector<std::string>{});
  // The package comes as it was signed, never re-encoded on the way: no compression is offered.
  std::lock_guard lock(elsewhere.mutex);
  // Exactly two requests, the check and the package, and neither asks for an encoding.
  ASSERT_EQ(elsewhere.requests.size(), 2u);
  for (const auto& request : elsewhere.requests) EXPECT_EQ(request.headers.count("accept-encoding"), 0u);
}

// The size limit is named as every transfer names it: exactly, when it is no
// whole number of mebibytes.
TEST_F(UpdaterTest, ALimitOfNoWholeMebibytesIsNamedExactly) {
  // A limit of 1.5 MiB, which is 1572864 bytes and named in bytes; the 2 MiB package passes it
  // with or without a length.
  service = make_service(MB + MB / 2);
  const std::string package(2 * MB, 'p');
  for (bool length : {true, false}) {
    offer(package, signer.sign(package));
    server.send_length = length;
    auto out = run(check_ok()["rid"].get<std::uint32_t>());
    ASSERT_TRUE(out.error) << length;
    EXPECT_EQ(*out.error, "the download is larger than 1572864 bytes") << length;
    expect_untouched();
  }
}

// A machine out of threads: the updater is made all the same and its check
// is answered with the reason.
TEST_F(UpdaterTest, ACheckWhoseThreadCannotBeStartedIsAnsweredWithAnError) {
  offer("pkg", signer.sign("pkg"));
  UpdaterOptions o = options();
  // No prepare step: the service is constructed under the limit, in the forked child.
  auto failures = test::without_new_threads({}, [&] {
    UpdaterService starved(o);
    // Both checks must be refused in the same call, with the thread error.
    return test::rejected_twice_at_once(
        starved, "check", json::object(),
        "the update check failed: no thread could be started: Resource temporarily unavailable");
  });
  EXPECT_EQ(failures, "");
  // The parent's server saw no connection from the child.
  EXPECT_EQ(server.http.connections(), 0);
}

}  // namespace
}  // namespace lumeq::services
