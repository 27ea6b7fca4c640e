#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "intake/intake.h"
#include "platform/credentials.h"
#include "platform/random.h"

namespace lumeq::intake {
namespace {

// The runtime of the intake server. Never destroyed: its tasks simply end
// with the process.
boost::asio::thread_pool& runtime() {
  static auto* pool = new boost::asio::thread_pool(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  return *pool;
}

}  // namespace

std::string obtain_extension_token() {
  auto entry = platform::open_credential_entry("extension_token");
  if (!entry) return platform::new_uuid_v4();
  auto stored = platform::read_credential(*entry);
  if (stored && !stored->empty()) return std::move(*stored);
  std::string token = platform::new_uuid_v4();
  // A failed write leaves this run with an unstored token; the next start tries again.
  (void)platform::write_credential(*entry, token);
  return token;
}

void setup_app(std::shared_ptr<lumeq::shell::AppHandle> app) {
  IntakeState state{std::move(app), obtain_extension_token()};
  auto& pool = runtime();
  boost::asio::post(
      pool, [state = std::move(state), &pool]() mutable { run_intake_server(std::move(state), pool.get_executor()); });
}

}  // namespace lumeq::intake
