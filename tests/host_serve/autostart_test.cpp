// ostrel-fpctl starts the host lying beside it when none answers.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;

// Runs `command` through the shell and returns everything it wrote to standard output. Standard
// error is not captured, and the exit status is dropped. If popen fails, the result is an empty
// string.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Starts from a fresh install in which no host listens yet. A single `status` must answer within
// 10 seconds with parsed JSON, and that JSON must show the tool started a host and used it.
TEST(FpctlAutostart, StartsTheSiblingHostAndCarriesOn) {
  fs::path dir = fs::temp_directory_path() / ("fpctl-autostart-" + std::to_string(::getpid()));
  fs::path bundle = ostrel::testing::isolatedInstall(dir, OSTREL_FPCTL_PATH, OSTREL_FPHOST_PATH);
  fs::path socket = dir / "XDG_RUNTIME_DIR" / "ostrel" / "fphost.sock";

  auto started = std::chrono::steady_clock::now();
  // nlohmann's parse throws when the output is not JSON, so a silent or crashed tool fails the
  // test here.
  auto status = nlohmann::json::parse(run((bundle / "ostrel-fpctl").string() + " status"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["eligible"], true) << status;
  EXPECT_EQ(status["registered"], false);

  // `listenerOf` returns the peer's pid from SO_PEERCRED, or -1 when nothing accepts on the
  // socket.
  pid_t host = ostrel::testing::listenerOf(socket);
  ASSERT_GT(host, 0) << "no host is listening; its log:\n"
                     << run("cat '" + (dir / "XDG_STATE_HOME" / "ostrel" / "fphost.log").string() + "'");
  ostrel::testing::stopAndWait(host);
  // `symlink_status` looks at the entry itself. A socket file left behind after the host stopped
  // therefore fails this check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  fs::remove_all(dir);
}

}  // namespace
