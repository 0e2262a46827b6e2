/*
 * Takes an exclusive, non-blocking flock on serve.lock inside the vault folder and, once it holds
 * the lock, writes this process's pid into that file. A process that is refused gets the pid read
 * back from the file instead of an exception. Any other failure to create, open, lock or write
 * throws std::system_error carrying errno.
 */
#include "companion/vault_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

namespace ostrel::companion {

namespace {

constexpr const char* lockName = "serve.lock";

// Reads errno when it throws, so it must be called right after the failing call, before anything
// else can change errno.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

pid_t holderOf(int fd) {
  char text[32] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  pid_t pid = 0;
  // from_chars stops at the newline. An empty file, or text that does not start with digits,
  // leaves pid at 0: "4242\n" gives 4242, and "" gives 0.
  if (n > 0) std::from_chars(text, text + n, pid);
  return pid;
}

}  // namespace

std::variant<VaultLock, pid_t> VaultLock::acquire(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / lockName;
  platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) fail("cannot open " + file.string());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) fail("cannot lock " + file.string());
    return holderOf(fd.get());
  }
  // Only for the message a second one prints; the lock is what counts.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first removes the previous holder's pid before this one is written.
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    fail("cannot write " + file.string());
  }
  return VaultLock(std::move(fd));
}

}  // namespace ostrel::companion
