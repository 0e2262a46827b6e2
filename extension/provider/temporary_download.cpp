/*
 * Writes one fetch's reply into a file that is created lazily, on the first write or on finish, so
 * a request that fails before any reply leaves no file behind. write and finish both call create
 * while no path is set. finish closes the descriptor and returns the path. keep stops the
 * destructor from removing the file.
 */
#include "extension/provider/temporary_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/uuid.hpp"

namespace ostrel {

TemporaryDownload::~TemporaryDownload() {
  // The descriptor is closed first, and the file is removed only afterwards.
  fd_ = platform::UniqueFd();
  if (path_ && !kept_) {
    std::error_code ignored;
    std::filesystem::remove(*path_, ignored);
  }
}

void TemporaryDownload::create() {
  auto path = directory_.value_or(std::filesystem::temp_directory_path()) / platform::randomUuid();
  // O_EXCL makes the open fail rather than reuse an existing file of the same name, and mode 0600
  // gives read and write to the owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "could not create " + path.string());
  }
  fd_ = platform::UniqueFd(fd);
  path_ = std::move(path);
  sink_.emplace(fd_.get());
}

void TemporaryDownload::write(std::string_view bytes) {
  if (!path_) create();
  sink_->write(bytes);  // a full disk throws std::system_error with its errno
}

const std::filesystem::path& TemporaryDownload::finish() {
  if (!path_) create();
  // release takes the descriptor out of fd_, so it is closed here once and not again by fd_. An
  // EINTR from close is not treated as a failure.
  int fd = fd_.release();
  if (::close(fd) != 0 && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "could not write " + path_->string());
  }
  return *path_;
}

std::filesystem::path TemporaryDownload::keep() {
  // path_ is dereferenced without a check, so a write or finish must come first.
  kept_ = true;
  return *path_;
}

}  // namespace ostrel
