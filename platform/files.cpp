/*
 * Opens and reads files at paths another program controls without blocking. openRegularFile opens
 * non-blocking, checks the open descriptor with fstat and throws NotRegularFile for anything else.
 * readWholeFile builds on it with a byte cap. UniqueFd owns each descriptor, so every throw path
 * closes it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace ostrel::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The self-check keeps fd = std::move(fd) from closing the descriptor it keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::int64_t> fileSize(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

}  // namespace

// The bare description is kept apart because what() of std::system_error may carry more than the
// given text.
NotRegularFile::NotRegularFile(const std::string& description)
    : std::system_error(std::make_error_code(std::errc::invalid_argument), description),
      description_(description) {}

UniqueFd openRegularFile(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) throw std::system_error(errno, std::generic_category(), path.string());
  struct stat st {};
  // fstat checks the opened descriptor, not the path, so the file that is checked is the one that
  // is read even if the path is swapped.
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  if (!S_ISREG(st.st_mode)) throw NotRegularFile(std::string("it is ") + kindOf(st.st_mode) + ", not a regular file");
  // Reads of a regular file do not block anyway; clearing the flag keeps
  // callers that hand the descriptor on from seeing EAGAIN.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string readWholeFile(const std::filesystem::path& path, std::size_t maxBytes) {
  UniqueFd fd = openRegularFile(path);
  std::string out;
  struct stat st {};
  // The size only presizes the buffer, capped at maxBytes; the loop still reads to end of file,
  // since the size can change.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), maxBytes));
  }
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), path.string());
    }
    if (n == 0) break;
    // Exactly maxBytes is allowed: with maxBytes 100, a 100-byte file passes and any further byte
    // throws.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      throw std::length_error(path.string() + " is larger than " + std::to_string(maxBytes) +
                              " bytes");
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace ostrel::platform
