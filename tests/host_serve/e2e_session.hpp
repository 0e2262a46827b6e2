#pragma once

// A whole installation on a real mount: the reference companion app, the
// tool and the host in a home of their own, the folder registered and
// mounted, and the ways to look at what the user, the host and the vault
// each see.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host_serve/e2e_support.hpp"

extern char** environ;

namespace ostrel::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string output;
};

// A shell command under a time limit, with its standard output.
inline Outcome run(const std::string& command, int seconds = 120) {
  Outcome result;
  std::string line = "timeout -k 5 " + std::to_string(seconds) + " " + command;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A call through the folder and what a client sees: 0 when it succeeds,
// else the errno it fails with.
struct ErrnoCase {
  const char* what;
  std::function<int()> call;
  int expected;
};

inline void expectErrnos(const std::vector<ErrnoCase>& cases) {
  for (const auto& c : cases) {
    errno = 0;
    int result = c.call();
    if (c.expected == 0) {
      EXPECT_EQ(result, 0) << c.what << ": " << std::strerror(errno);
    } else {
      EXPECT_EQ(result, -1) << c.what;
      EXPECT_EQ(errno, c.expected) << c.what << ": " << std::strerror(errno);
    }
  }
}

inline std::optional<std::string> xattr(const fs::path& path, const char* name) {
  char value[4096];
  ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

// One line to a Unix socket and the line that comes back; nothing when the
// exchange fails.
inline std::optional<std::string> exchangeLine(const fs::path& socket, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  std::optional<std::string> reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    std::string out = line + "\n";
    std::size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (sent == out.size()) {
      std::string in;
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) in.append(buffer, static_cast<std::size_t>(n));
      if (auto end = in.find('\n'); end != std::string::npos) reply = in.substr(0, end);
    }
  }
  ::close(fd);
  return reply;
}

class E2eSession : public ::testing::Test {
 protected:
  // The companion app's options for the session, and the name of its folder.
  virtual std::vector<std::string> companionWords() const { return {"--seed", "demo"}; }
  virtual std::string folderPrefix() const { return "e2e-"; }

  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing or not usable here";
    dir_ = fs::temp_directory_path() / (folderPrefix() + std::to_string(::getpid()));
    fs::path bundle = isolatedInstall(dir_, OSTREL_FPCTL_PATH, OSTREL_FPHOST_PATH);
    tool_ = bundle / "ostrel-fpctl";
    host_ = bundle / "ostrel-fphost";
    startCompanion(companionWords());
    ASSERT_EQ(tool("register")["ok"], true);
    ASSERT_TRUE(eventually([&] { return mounted(mountPoint()); }));
  }

  void TearDown() override {
    if (dir_.empty()) return;
    stopHost();
    stopCompanion();
    // A test that failed half-way may leave a live or a dead mount.
    run("fusermount3 -uz " + quoted(mountPoint()) + " 2>/dev/null");
    fs::remove_all(dir_);
  }

  void startCompanion(std::vector<std::string> words) {
    words.insert(words.begin(), OSTREL_COMPANION_PATH);
    for (const char* fixed : {"--test-controls", "--keep-alive-seconds", "1"}) words.emplace_back(fixed);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ / "companion.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::posix_spawn(&companion_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] { return readAll(dir_ / "companion.out").find("ready port=") != std::string::npos; }));
  }

  void stopCompanion() {
    stopAndWait(companion_);
    companion_ = -1;
  }

  void stopHost(int signal = SIGTERM) { stopAndWait(listenerOf(socket()), signal); }

  // Kills the host as a crash would, then lets the tool start another.
  void crashAndRestart() {
    stopHost(SIGKILL);
    // The tool gives a host it starts a few seconds to answer; on a loaded
    // machine the next command finds it.
    json status;
    ASSERT_TRUE(eventually([&] { return (status = tool("status"))["registered"] == true; }, 60s))
        << status << "\nthe host's log:\n" << readAll(hostLog());
    ASSERT_TRUE(eventually([&] { return mounted(mountPoint()) && fs::exists(at("Device only")); }))
        << "the host's log:\n" << readAll(hostLog());
  }

  json tool(const std::string& words) const {
    return json::parse(run(tool_.string() + " " + words).output, nullptr, false);
  }
  // What the host answers on its control socket.
  json ask(const json& request) const {
    return json::parse(exchangeLine(socket(), request.dump()).value_or("null"), nullptr, false);
  }
  json hostStatus() const { return json::parse(run(host_.string() + " status").output, nullptr, false); }

  json handshake() const { return json::parse(readAll(handshakePath()), nullptr, false); }
  // One of the companion app's endpoints, with the token of its handshake.
  json companion(const std::string& method, const std::string& path, const json& body = nullptr) const {
    json shake = handshake();
    std::string command = "curl -s -X " + method + " -H 'Content-Type: application/json' -H 'X-Ostrel-Sync-Token: " +
                          shake.value("token", std::string()) + "'";
    if (!body.is_null()) command += " --data '" + body.dump() + "'";
    command += " 'http://127.0.0.1:" + std::to_string(shake.value("port", 0)) + path + "'";
    return json::parse(run(command).output, nullptr, false);
  }
  // One of the companion app's test controls.
  json control(const std::string& path, const json& body) const { return companion("POST", path, body); }
  json vaultFiles(const std::string& residency) const {
    return companion("GET", "/vault/finder/enumerate?residency=" + residency)["files"];
  }
  // The vault's files of one residency folder named `name`, at its top.
  std::vector<json> vaultFilesNamed(const std::string& residency, const std::string& name,
                                    const std::string& folder = "") const {
    std::vector<json> found;
    for (const auto& file : vaultFiles(residency)) {
      if (file.value("filename", "") == name && file.value("folder", "") == folder) found.push_back(file);
    }
    return found;
  }
  std::string blob(const std::string& id) const {
    return readAll(dir_ / "XDG_DATA_HOME" / "ostrel-companion" / "vault" / "blobs" / id);
  }

  std::optional<std::string> vaultIdOf(const fs::path& path,
                                       std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    std::optional<std::string> id;
    eventually([&] { return (id = xattr(path, "user.ostrel.id")).has_value(); }, limit);
    return id;
  }

  fs::path socket() const { return dir_ / "XDG_RUNTIME_DIR" / "ostrel" / "fphost.sock"; }
  fs::path mountPoint() const { return dir_ / "CloudStorage" / "Ostrel"; }
  fs::path hostLog() const { return dir_ / "XDG_STATE_HOME" / "ostrel" / "fphost.log"; }
  fs::path handshakePath() const {
    return dir_ / "XDG_DATA_HOME" / "group-containers" / "K7Q2XW9MLR.com.ostrel.app" / "finder-drive-handshake.json";
  }
  fs::path at(const std::string& relative) const { return mountPoint() / relative; }
  fs::path source(const std::string& name, const std::string& bytes) const {
    fs::path path = dir_ / "sources" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
  fs::path tool_;
  fs::path host_;
  pid_t companion_ = -1;
};

}  // namespace ostrel::testing
