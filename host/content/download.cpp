#include "host/content/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

namespace ostrel::host {

namespace fp = platform::fileprovider;

Download::Download(fp::ItemPtr item, std::filesystem::path folder, std::uint64_t readAhead)
    : item_(std::move(item)),
      folder_(std::move(folder)),
      readAhead_(readAhead),
      control_(std::make_shared<fp::RequestControl>()) {
  control_->allow(readAhead_);
}

namespace {

constexpr std::string_view keptPrefix = ".kept";

std::uint64_t sizeOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

bool Download::isKeptName(const std::string& name) { return name.starts_with(keptPrefix); }

std::filesystem::path Download::keptPath() const { return folder_ / std::string(keptPrefix); }

void Download::appeared(const std::filesystem::path& file) {
  platform::UniqueFd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened) return;  // gone already: the fetch ended and took it
  // The second name follows the newest file; made by rename, so it always
  // names one whole inode.
  const std::filesystem::path staged = folder_ / (std::string(keptPrefix) + "-" + file.filename().string());
  if (::link(file.c_str(), staged.c_str()) == 0 && ::rename(staged.c_str(), keptPath().c_str()) != 0) {
    ::unlink(staged.c_str());
  }
  std::lock_guard lock(mutex_);
  if (!fd_) {
    fd_ = std::move(opened);
    restarting_ = false;
    changed_.notify_all();
    return;
  }
  if (!restarting_ || next_) return;  // the same file again
  next_ = std::move(opened);
  catchUpLocked(false);
}

void Download::catchUpLocked(bool finished) {
  if (!next_ || (!finished && sizeOf(next_.get()) < sizeOf(fd_.get()))) return;
  // dup2 swaps the file under the number readers use in one step.
  if (::dup2(next_.get(), fd_.get()) < 0) return;
  next_ = platform::UniqueFd();
  restarting_ = false;
  changed_.notify_all();
}

void Download::grew() {
  std::lock_guard lock(mutex_);
  catchUpLocked(false);
  if (waiting_ > 0) changed_.notify_all();
}

void Download::letGoLocked() {
  // Readers only read through an open file, so with none left no read can
  // be using the descriptor.
  if (readers_ > 0 || running_ || error_ == 0) return;
  fd_ = platform::UniqueFd();
  next_ = platform::UniqueFd();
}

void Download::ended(int error) {
  std::lock_guard lock(mutex_);
  if (error == 0) catchUpLocked(true);
  running_ = false;
  error_ = error;
  abandonAt_.reset();
  letGoLocked();
  changed_.notify_all();
}

void Download::restart() {
  std::error_code ignored;
  std::filesystem::remove(keptPath(), ignored);
  std::lock_guard lock(mutex_);
  restarting_ = true;
  next_ = platform::UniqueFd();
}

std::optional<std::filesystem::path> Download::whole() const {
  auto size = item_->documentSize();
  struct stat st {};
  if (!size || *size < 0 || ::stat(keptPath().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size != *size) return std::nullopt;
  return keptPath();
}

bool isFullDisk(int error) { return error == ENOSPC || error == EDQUOT; }

int Download::awaitStart() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return fd_ || !running_; });
  if (fd_ && (running_ || error_ == 0)) return 0;
  return error_ != 0 ? error_ : EIO;
}

std::uint64_t Download::writtenLocked() const {
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t Download::allowanceLocked() const {
  // A reader that has read far is likely to read on, so the transfer may run
  // as far ahead as it has read (up to a bound); one that reads a file's head
  // and leaves still costs only the base distance.
  const std::uint64_t ahead = std::clamp(furthest_, readAhead_, std::max(readAhead_, maxReadAhead));
  return furthest_ + ahead;
}

void Download::allowFor(std::uint64_t end) {
  std::uint64_t allowed = 0;
  {
    std::lock_guard lock(mutex_);
    if (end <= furthest_) return;
    furthest_ = end;
    allowed = allowanceLocked();
  }
  // The control runs the extension's listeners, so it is told without the
  // lock. A reader that told a smaller figure after a larger one told it
  // again once it sees so, so the last word is always the largest.
  for (;;) {
    control_->allow(allowed);
    std::lock_guard lock(mutex_);
    const std::uint64_t wanted = allowanceLocked();
    if (wanted <= allowed) return;
    allowed = wanted;
  }
}

int Download::awaitBytes(off_t offset, std::size_t size) {
  std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
  // The kernel asks for whole pages and more; past the file's end there is
  // nothing to wait for.
  if (auto total = item_->documentSize(); total && *total >= 0) {
    end = std::min(end, std::max(static_cast<std::uint64_t>(*total), static_cast<std::uint64_t>(offset)));
  }
  allowFor(end);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (writtenLocked() >= end) return 0;
    // A full disk is told as such, as the open tells it; any other
    // failure reads as EIO.
    if (!running_) return error_ == 0 ? 0 : (isFullDisk(error_) ? error_ : EIO);
    ++waiting_;
    changed_.wait(lock);
    --waiting_;
  }
}

int Download::fd() const {
  std::lock_guard lock(mutex_);
  return fd_.get();
}

void Download::readerOpened() {
  std::lock_guard lock(mutex_);
  ++readers_;
  abandonAt_.reset();
}

void Download::readerClosed(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  if (--readers_ > 0) return;
  if (!running_) {
    letGoLocked();
    return;
  }
  // The transfer stops at its allowance meanwhile: nothing moves it on.
  abandonAt_ = Clock::now() + grace;
}

bool Download::abandonIfDue(Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    if (!abandonAt_ || *abandonAt_ > now || readers_ > 0 || !running_) return false;
    abandonAt_.reset();
  }
  control_->cancel();
  return true;
}

std::optional<Download::Clock::time_point> Download::abandonAt() const {
  std::lock_guard lock(mutex_);
  return abandonAt_;
}

bool Download::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::uint64_t Download::done() const {
  std::lock_guard lock(mutex_);
  return writtenLocked();
}

}  // namespace ostrel::host
