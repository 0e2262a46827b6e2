#pragma once

// What the end-to-end tests of the real binaries share: waiting for the
// background, and finding the host behind the control socket.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace ostrel::testing {

// Waits until `condition` holds, up to `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

inline bool mounted(const std::filesystem::path& path) {
  struct stat inside {}, outside {};
  return ::stat(path.c_str(), &inside) == 0 && ::stat(path.parent_path().c_str(), &outside) == 0 &&
         inside.st_dev != outside.st_dev;
}

// Gone, or a zombie that nobody reaps: either way it holds no lock any more.
inline bool exited(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  if (!(stat >> pidText >> name >> state)) return true;
  return state == "Z" || state == "X";
}

// Ends a process the test started, directly or through the tool, and waits
// until it is gone, so nothing of it still writes into folders the test is
// about to remove. A process that outlives its signal by far is killed.
inline void stopAndWait(pid_t pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  for (int round = 0; round < 2; ++round) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Ours to reap when it is our child; otherwise someone else reaps it.
      if (::waitpid(pid, nullptr, WNOHANG) == pid || exited(pid)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
  }
}

// The process listening on the control socket, or -1.
inline pid_t listenerOf(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  pid_t pid = -1;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
    pid = peer.pid;
  }
  ::close(fd);
  return pid;
}

// A home of its own under `dir` (HOME and the five XDG folders point into
// it) with the tool and the host installed where the tool accepts to run;
// the folder holding both.
inline std::filesystem::path isolatedInstall(const std::filesystem::path& dir, const std::filesystem::path& tool,
                                             const std::filesystem::path& host) {
  std::filesystem::remove_all(dir);
  // Copies, not links: the tool judges and finds its sibling by resolved path.
  std::filesystem::path bundle = dir / "Applications" / "Ostrel.app" / "Contents" / "MacOS";
  std::filesystem::create_directories(bundle);
  std::filesystem::copy_file(tool, bundle / "ostrel-fpctl");
  std::filesystem::copy_file(host, bundle / "ostrel-fphost");
  ::setenv("HOME", dir.c_str(), 1);
  for (const char* var : {"XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    ::setenv(var, (dir / var).c_str(), 1);
  }
  // The host tells the desktop about its domains; not the developer's.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return bundle;
}

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What `ostrel-fpctl WORDS` printed, parsed; discarded JSON when it printed
// none.
inline nlohmann::json fpctl(const std::filesystem::path& tool, const std::string& words) {
  std::string out;
  FILE* pipe = ::popen((tool.string() + " " + words).c_str(), "r");
  char buffer[4096];
  size_t n;
  while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pipe != nullptr) ::pclose(pipe);
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace ostrel::testing
