#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace ostrel::platform {

// Owns a file descriptor; closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { int fd = fd_; fd_ = -1; return fd; }

 private:
  int fd_ = -1;
};

// The size attribute of a file (symbolic links followed); nothing when the
// attributes cannot be read.
std::optional<std::int64_t> fileSize(const std::filesystem::path& path);

// Something other than a regular file (a FIFO, a device, a folder, a socket)
// stands where a file was to be read. what() describes it, e.g. "it is a
// FIFO, not a regular file".
class NotRegularFile : public std::system_error {
 public:
  explicit NotRegularFile(const std::string& description);
  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

// Opens for reading a file that another program controls. Never waits: a
// FIFO without a writer or a device there is refused with NotRegularFile,
// so no thread can hang on what another program put at the path. Throws
// std::system_error (with the OS's description) when it cannot be opened.
UniqueFd openRegularFile(const std::filesystem::path& path);

// Reads a whole regular file, opened as openRegularFile does. Throws as it
// does, or std::system_error when reading fails, or std::length_error when
// it holds more than maxBytes bytes, so a huge file is never taken into
// memory.
std::string readWholeFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace ostrel::platform
