#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

TEST(Startup, FailingContextEndsWithCode101AndNoWindow) {
  auto started = std::chrono::steady_clock::now();
  // Without a display, building the window would fail with its own message; the
  // context failure must come first.
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY " + std::string(FAILING_CONTEXT_BINARY) + " 2>&1 1>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string err;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p)) err += buf.data();
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  // The builder's own message first, then the fixed line.
  auto own = err.find("configuration is damaged");
  auto fixed = err.find("The generated application context panicked during its creation");
  ASSERT_NE(own, std::string::npos) << err;
  ASSERT_NE(fixed, std::string::npos) << err;
  EXPECT_LT(own, fixed);
  EXPECT_EQ(err.find("error while running the application"), std::string::npos) << err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// libcurl and the TLS libraries under it are opened on the first transfer: loaded
// with the program they would hold up every start before the window exists.
TEST(Startup, ProgramFileLoadsNoHttpLibrary) {
  std::string cmd = "ldd " + std::string(PROGRAM_BINARY);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string libraries;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p)) libraries += buf.data();
  ASSERT_EQ(pclose(p), 0);
  ASSERT_NE(libraries.find("libwebkit2gtk"), std::string::npos) << libraries;
  EXPECT_EQ(libraries.find("libcurl"), std::string::npos) << libraries;
}
