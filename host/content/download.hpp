#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/fileprovider/item.hpp"
#include "platform/fileprovider/request.hpp"
#include "platform/files.hpp"

namespace ostrel::host {

// The disk (or the user's share of it) is full.
bool isFullDisk(int error);

// One file's download, shared by every reader that opened the file while it
// runs. The extension writes the file into a folder of its own; readers read
// the bytes already there from one descriptor of that file, and a read
// beyond them waits until they arrive or the download ends. The transfer is
// let run a bounded distance ahead of the furthest read, so a reader that
// reads the head of a file and leaves costs that distance, not the file; the
// distance grows with what was read, so a reader that streams the file
// seldom waits for the transfer.
class Download {
 public:
  using Clock = std::chrono::steady_clock;
  // The furthest a transfer may run ahead of a reader that read this much.
  static constexpr std::uint64_t maxReadAhead = std::uint64_t{64} << 20;

  Download(platform::fileprovider::ItemPtr item, std::filesystem::path folder, std::uint64_t readAhead);
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  const platform::fileprovider::ItemPtr& item() const { return item_; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::shared_ptr<platform::fileprovider::RequestControl>& control() const { return control_; }

  // The file appeared (the watcher saw it, or the fetch ended first). It
  // gets a second name in the folder, so that an extension that removes it
  // after a failure cannot take bytes that all came.
  void appeared(const std::filesystem::path& file);
  // Bytes arrived; waiting readers look again.
  void grew();
  // The fetch ended: 0, or the errno its failure stands for. A failed
  // download lets its file go as soon as no reader holds it, so its space
  // is free again.
  void ended(int error);
  // The fetch failed and is tried again into a new file. Readers keep the
  // bytes they have: the new file takes the old one's place once it holds
  // as much (the same descriptor, so a read under way reads either whole).
  void restart();
  // The file under its second name when it is as large as the listing
  // said, whatever the fetch's end; else nothing.
  std::optional<std::filesystem::path> whole() const;
  // Whether a name in the folder is the second name of a download's file.
  static bool isKeptName(const std::string& name);

  // Waits until the file appeared or the download ended; 0 or the errno.
  int awaitStart();
  // Waits until [offset, offset + size) is there or the download ended; 0
  // (read what is there) or EIO when it failed before the bytes came.
  int awaitBytes(off_t offset, std::size_t size);
  // The descriptor of the file; valid once awaitStart() returned 0.
  int fd() const;

  void readerOpened();
  // The last reader's close starts the grace after which the download is
  // given up; a reader that opens it again in time keeps it.
  void readerClosed(std::chrono::milliseconds grace);
  // Cancels when the grace ran out with no reader; true when it did.
  bool abandonIfDue(Clock::time_point now);
  std::optional<Clock::time_point> abandonAt() const;

  bool running() const;
  // Bytes written so far.
  std::uint64_t done() const;

  // The fetch's thread; the fetcher starts and joins it. `threadDone` is
  // its last act, so joining it then never waits.
  std::thread thread;
  std::atomic<bool> threadDone{false};

 private:
  std::uint64_t writtenLocked() const;
  std::uint64_t allowanceLocked() const;
  // Lets the transfer run ahead of a read up to `end`.
  void allowFor(std::uint64_t end);
  // Puts the retried file in the old one's place once it caught up.
  void catchUpLocked(bool finished);
  void letGoLocked();
  std::filesystem::path keptPath() const;

  const platform::fileprovider::ItemPtr item_;
  const std::filesystem::path folder_;
  const std::uint64_t readAhead_;
  const std::shared_ptr<platform::fileprovider::RequestControl> control_;

  // Taken after the fetcher's mutex when both are held; never held across
  // a call into the extension or a call of control_, whose listeners are
  // the extension's.
  mutable std::mutex mutex_;
  std::condition_variable changed_;                // with mutex_
  platform::UniqueFd fd_;                          // guarded by mutex_
  platform::UniqueFd next_;                        // a retry's file, not caught up yet; guarded by mutex_
  bool restarting_ = false;                        // guarded by mutex_
  bool running_ = true;                            // guarded by mutex_
  int error_ = 0;                                  // guarded by mutex_
  int readers_ = 0;                                // guarded by mutex_
  int waiting_ = 0;                                // reads waiting for bytes; guarded by mutex_
  std::uint64_t furthest_ = 0;                     // furthest byte asked for; guarded by mutex_
  std::optional<Clock::time_point> abandonAt_;     // guarded by mutex_
};

}  // namespace ostrel::host
