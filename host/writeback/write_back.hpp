#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/vault/extension_calls.hpp"
#include "host/listing/listing.hpp"
#include "host/pending/pending_files.hpp"
#include "host/pending/pending_store.hpp"
#include "host/pending/record_writer.hpp"
#include "host/writeback/upload_queue.hpp"

namespace ostrel::host {

struct WriteSettings {
  // Without a pending area the folder is read-only.
  std::filesystem::path pendingFolder{};
  // A closed file waits this long before its first upload, so a writer that
  // renames its temporary file right after closing it (rsync) is not
  // uploaded under the temporary name.
  std::chrono::milliseconds settleDelay{200};
  // A retried upload waits this long, doubled after each failure up to the cap.
  std::chrono::milliseconds retryDelay{1000};
  std::chrono::milliseconds retryCap{60000};
  // Each file is still sent whole and once; several at once keep the
  // companion app busy while one waits for its answer.
  unsigned concurrentUploads = 4;
};

// One pending file to take to the vault: its record as its upload began,
// its number and its staged bytes.
struct UploadJob {
  LocalFileRecord record{};
  Ino ino = 0;
  std::filesystem::path data{};
  bool lookFirst = false;  // an upload cut short by a stop: the vault may have stored it
};

// What became of an upload. A file that landed is shown as its vault item
// by then; the write-back only lets the pending file go.
struct Uploaded {
  ErrorOr<platform::fileprovider::ItemPtr> outcome{};
  bool looked = false;  // the vault was looked at; a retry need not look again
  bool listed = false;  // the item came from a listing of the vault, which needs no other to show it
};

// A new file of the pending area, open for writing.
struct CreatedFile {
  Ino ino = 0;
  int fd = -1;
};

// The files the user made in the folder that the vault does not have yet:
// staged in the pending area and handed to the upload (given, so tests use
// a stand-in) once their last writer closed them. Nothing the user made is
// dropped: a file leaves the pending area only once the upload returned its
// vault item, or when the user removes it.
//
// A file's state: writing (a writer holds it) -> pending (waiting for its
// upload or a retry) -> uploading -> a vault item, or back to pending (a
// failure to retry, after a backoff), or excluded (refused for good, until
// the user renames or moves it, or the error is declared resolved). A file
// whose writer never closed it before the host stopped, or one of whose
// writes failed, is interrupted, and waits for the user to write it again
// or rename it.
class WriteBack {
 public:
  // Takes one file to the vault, on an upload thread.
  using Upload = std::function<Uploaded(const UploadJob& job)>;
  // A file the extension refused for good, with its sentence.
  using RefusedObserver = std::function<void(const LocalFileRecord&)>;
  using Created = CreatedFile;
  using FileView = PendingFileView;

  // Loads what the pending area holds; pending files are due at once.
  WriteBack(InodeTable& inodes, WriteSettings settings, Upload upload);
  ~WriteBack();
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  bool writable() const { return store_ != nullptr; }
  const PendingStore* store() const { return store_.get(); }
  // Set before start(); called on an upload thread when a file becomes
  // excluded.
  void observeRefused(RefusedObserver observer) { refused_ = std::move(observer); }
  // The upload threads.
  void start();
  void stop();

  // What is pending, for anyone to ask.
  const PendingFiles& files() const { return pending_; }

  // With `wanted`, the file stands in conflict once its writer closes it,
  // until the vault's file of that name is gone.
  ErrnoOr<Created> create(const std::string& container, const std::string& name, mode_t mode, int flags,
                         const std::string& wanted = {});
  // Nothing when `ino` is no pending file.
  std::optional<ErrnoOr<int>> open(Ino ino, int flags);
  // A writer's close returned; `fd` is its descriptor. The size it saw is
  // kept, so a host that stops before the release knows the copy was whole.
  void writerFlushed(Ino ino, int fd);
  // The host answered a write with an error (a full disk): once its writers
  // are done the file waits, interrupted, instead of being sent cut short.
  void writeFailed(Ino ino, int error);
  void writerClosed(Ino ino);
  // Nothing when `ino` is no pending file, else 0 or the errno.
  std::optional<int> setAttributes(Ino ino, const struct stat& wanted, int toSet);
  // 0 or the errno.
  int remove(const std::string& container, const std::string& name);
  int rename(const std::string& from, const std::string& name, const std::string& to, const std::string& newName,
             unsigned flags);

  // Pending files are tried at once, excluded ones offered again.
  void retryAll();
  // The companion app answers again after an outage: pending files are
  // tried at once, and files refused for its absence (or given up on while
  // its handshake could not be read) offered again.
  void retryAfterOutage();
  // A listing of the vault showed the item the landed file `key` became:
  // its record and bytes go.
  void landingSeen(const std::string& key);
  // The vault does not have the item the landed file `key` became (its
  // answer was not the vault's): the file is pending again, shown under its
  // name or one beside it, and goes at once. What it is now, or nothing.
  std::optional<LocalFileRecord> landingLost(const std::string& key);
  // Gives the waiting file `key`, still named `name`, the name `aside` in
  // its folder; false when it moved on or `aside` is taken.
  bool moveAside(const std::string& key, const std::string& name, const std::string& aside);
  // The pending or conflicting file `key`, still named `name`, whose name
  // the vault has, stands as `aside` in conflict until that name is free;
  // false when it moved on or `aside` is taken here.
  bool standAside(const std::string& key, const std::string& name, const std::string& aside);
  // The conflicting file `key`, still named `name`, takes the name it
  // wanted, now free in the vault, and goes; false when it moved on or the
  // name is taken here.
  bool takeWantedName(const std::string& key, const std::string& name);

 private:
  // Gives the file `key`, still named `name`, the name `to` (else the one
  // `change` sets) when `change` accepts it; a pending file is due at once.
  bool moveByHost(const std::string& key, const std::string& name, std::optional<std::string> to,
                  const std::function<bool(PendingFile&)>& change);
  void offerAgain(const std::function<bool(const LocalFileRecord&)>& excludedToOffer);
  void upload(const std::string& key);
  // `listed`: the item came from a listing of the vault, which needs no
  // other to show it.
  void finish(const std::string& key, const platform::fileprovider::ItemPtr& created, bool listed);
  void fail(const std::string& key, const platform::fileprovider::Error& error);

  const WriteSettings settings_;
  const Upload upload_;
  std::unique_ptr<PendingStore> store_;  // none: the folder is read-only
  std::unique_ptr<RecordWriter> writer_;
  RefusedObserver refused_;

  // Changed only through its edits; the records they change are written by
  // writer_ once the edit is gone. Lock order: the pending lock before
  // queue_'s, which a file's state change schedules or unschedules it with,
  // so the two never disagree; the queue never calls in with its own held.
  PendingFiles pending_;
  // Read when an upload starts and when it fails: an outage that ended
  // between the two makes a refusal for the companion app's absence retried.
  std::atomic<std::uint64_t> outagesEnded_{0};

  UploadQueue queue_;  // last: its threads stop before the rest goes
};

}  // namespace ostrel::host
