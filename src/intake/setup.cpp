#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

#include "intake/intake.h"
#include "platform/credentials.h"
#include "platform/random.h"

namespace lumeq::intake {
namespace {

// The runtime of the intake server. Never destroyed: its tasks simply end
// with the process.
EventLoops& runtime() {
  static auto* loops = new EventLoops(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  return *loops;
}

}  // namespace

std::string obtain_extension_token() {
  auto entry = platform::open_credential_entry("extension_token");
  if (!entry) return platform::new_uuid_v4();
  auto stored = platform::read_credential(*entry);
  if (stored && !stored->empty()) return std::move(*stored);
  std::string token = platform::new_uuid_v4();
  // Only an entry that holds nothing usable is replaced. A store that could not
  // be reached (a keyring left locked) or failed may still hold the token the
  // browser extension has saved: this run then uses an unstored one.
  using Kind = platform::CredentialError::Kind;
  if (stored || stored.error().kind == Kind::NoEntry || stored.error().kind == Kind::BadEncoding) {
    // A failed write leaves this run with an unstored token; the next start tries again.
    (void)platform::write_credential(*entry, token);
  }
  return token;
}

void setup_app(std::shared_ptr<lumeq::core::AppHandle> app) {
  auto& loops = runtime();
  // The token comes from the credential store, a round trip to another process:
  // on the main loop it would hold up the page's first requests.
  boost::asio::post(loops.executors().front(), [app = std::move(app), &loops]() mutable {
    run_intake_server(IntakeState{std::move(app), obtain_extension_token()}, loops);
  });
}

}  // namespace lumeq::intake
