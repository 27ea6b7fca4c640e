// A locked keyring and a person at its unlock prompt, for the suites that run
// in a desktop of their own (with-own-desktop.sh): the keyring's prompter
// shows a real window on the display, answered with real key events.
#pragma once

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace platform_test {

inline const std::string kKeyringPassword = "test-password";
inline const std::string kDismiss = "Escape";

// Locks the collection that new items go to; false when it could not be done.
inline bool lock_keyring() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (service == nullptr) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  bool locked = false;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr) == 1;
    g_list_free(objects);
    g_object_unref(collection);
  }
  g_object_unref(service);
  return locked;
}

inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

// The unlock prompt's window on the display, or the empty text.
inline std::string prompt_window() {
  const std::string found = run("xdotool search --onlyvisible --class gcr-prompter 2>/dev/null");
  return found.substr(0, found.find('\n'));
}

// Answers every unlock prompt that appears while it lives: the answers in
// order (a password is typed and confirmed, kDismiss presses Escape), the last
// one again for any further prompt.
class PromptAnswerer {
 public:
  explicit PromptAnswerer(std::vector<std::string> answers)
      : answers_(std::move(answers)), thread_([this] { answer_all(); }) {}
  PromptAnswerer(const PromptAnswerer&) = delete;
  PromptAnswerer& operator=(const PromptAnswerer&) = delete;
  ~PromptAnswerer() {
    stop_ = true;
    thread_.join();
  }
  int prompts() const { return prompts_; }

 private:
  void answer_all() {
    while (!stop_) {
      const std::string window = prompt_window();
      if (window.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      const std::string& answer = answers_[std::min<std::size_t>(prompts_, answers_.size() - 1)];
      ++prompts_;
      // The entry takes keys once the window has the focus and has drawn itself.
      run("xdotool windowfocus --sync " + window + " sleep 0.4");
      if (answer == kDismiss) {
        run("xdotool key Escape");
      } else {
        // `type` takes every argument after it as text: Return is a call of its own.
        run("xdotool type --delay 20 '" + answer + "'");
        run("xdotool key Return");
      }
      for (int i = 0; i < 100 && prompt_window() == window; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  std::vector<std::string> answers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> prompts_{0};
  std::thread thread_;
};

}  // namespace platform_test
