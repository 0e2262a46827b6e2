#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/serve/inode_table.hpp"
#include "host/serve/listing.hpp"
#include "host/serve/name_index.hpp"
#include "host/serve/pending_store.hpp"
#include "host/serve/record_writer.hpp"

namespace ostrel::host {

struct PendingFileView {
  LocalFileRecord record{};
  std::filesystem::path data{};
};

// One pending file as the host holds it in memory.
struct PendingFile {
  LocalFileRecord record{};
  Ino ino = 0;
  int writers = 0;
  int failures = 0;  // since the last success or resolution; sets the backoff
  std::uint64_t revision = 0;
  bool checkVault = false;        // an upload cut short by a stop: look in the vault before sending again
  std::uint64_t outagesSeen = 0;  // the write-back's count of ended outages when its upload began
  // The errno the host answered a write with since its writers last opened
  // it, else 0: the bytes may be cut short, so it is never sent as it is.
  int writeError = 0;
};

// A file that landed and waits for a listing of the vault to show its item.
struct LandedFileView {
  LocalFileRecord record{};              // `landedAs` names the item
  platform::fileprovider::ItemPtr item{};  // as its upload's answer gave it; none after a restart
};

// The pending files by key, by inode number and by name in their folders.
// Anyone may ask; only the write-back changes them, under mutex_, and
// writes the record snapshots they give once it has let the lock go.
class PendingFiles {
 public:
  explicit PendingFiles(InodeTable& inodes) : inodes_(inodes) {}
  // Set once, before the first file; without it there are none.
  void attach(const PendingStore& store) { store_ = &store; }
  // Takes up what the store holds (the rules of local_recovery.*); the keys
  // of the files due at once.
  std::vector<std::string> load();

  std::optional<Ino> child(const std::string& container, const std::string& name) const;
  std::vector<Child> children(const std::string& container) const;
  bool hasChildren(const std::string& container) const;
  std::optional<PendingFileView> file(Ino ino) const;
  // Where each file would stand below the mount point, and its bytes.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> everyFile() const;
  // The files that wait for the user (refused or interrupted): nothing
  // uploads them, so one that a vault file of its name hides must stand
  // beside it to be seen.
  std::vector<LocalFileRecord> waiting() const;
  // The files neither written nor uploaded, to be checked against the
  // vault's names; not one cut short by a stop until the vault was looked
  // at for it (the vault's file of its name may be its own upload).
  std::vector<LocalFileRecord> placed() const;
  // The files that landed and wait for a listing to show their item; they
  // are shown as that item, not as pending files.
  std::vector<LandedFileView> landed() const;

 private:
  friend class WriteBack;

  // What runs with mutex_ held ends in Locked.
  PendingFile& addLocked(PendingFile file);
  PendingFile* fileLocked(Ino ino);
  const PendingFile* fileLocked(Ino ino) const;
  PendingFile* fileLocked(const std::string& key);
  PendingFile* namedLocked(const std::string& container, const std::string& name);
  bool containsLocked(const std::string& container, const std::string& name) const;
  RecordSnapshot snapshotLocked(PendingFile& file);
  // `file` is gone afterwards; the snapshot removes its record.
  RecordSnapshot forgetLocked(PendingFile& file);
  // `file` is no longer shown, and waits by key for a listing to show
  // `item`; the snapshot keeps its record and bytes until then.
  RecordSnapshot landLocked(PendingFile& file, const platform::fileprovider::ItemPtr& item);
  // The landed file `key`, pending again under its name (or one beside it
  // when that is taken); nothing when there is none.
  PendingFile* unlandLocked(const std::string& key);
  // The landed file `key` is gone; the snapshot removes its record.
  std::optional<RecordSnapshot> forgetLandedLocked(const std::string& key);
  void placeLocked(PendingFile& file, const std::string& container, const std::string& name);

  InodeTable& inodes_;
  const PendingStore* store_ = nullptr;

  // Never held across an upload or disk I/O. Taken before the upload
  // queue's mutex_ and the inode table's, never after another lock.
  mutable std::mutex mutex_;
  std::map<std::string, PendingFile> files_;       // by key; guarded by mutex_
  std::unordered_map<Ino, std::string> keyByIno_;  // guarded by mutex_
  NameIndex keys_;                                 // name to key; guarded by mutex_
  struct Landed {
    PendingFile file{};
    platform::fileprovider::ItemPtr item{};
  };
  std::map<std::string, Landed> landed_;  // by key, not among files_; guarded by mutex_
};

}  // namespace ostrel::host
