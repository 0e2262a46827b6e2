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

#include "host/vault/inode_table.hpp"
#include "host/listing/listing.hpp"
#include "host/listing/name_index.hpp"
#include "host/pending/pending_store.hpp"
#include "host/pending/record_writer.hpp"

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
// Anyone may ask; only the write-back, which owns them, changes them (an
// `Edit`), and writes the record snapshots they give once it has let the
// lock go.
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

  // The only way to change the files (the write-back's): holds the lock
  // while it lives, so it is never kept across an upload or disk I/O. The
  // records it changes are written from the snapshots it gives once it is
  // gone.
  class Edit {
   public:
    explicit Edit(PendingFiles& files) : files_(files), lock_(files.mutex_) {}

    PendingFile& add(PendingFile file) { return files_.addLocked(std::move(file)); }
    PendingFile* file(Ino ino) { return files_.fileLocked(ino); }
    PendingFile* file(const std::string& key) { return files_.fileLocked(key); }
    PendingFile* named(const std::string& container, const std::string& name) {
      return files_.namedLocked(container, name);
    }
    bool contains(const std::string& container, const std::string& name) const {
      return files_.keys_.contains(container, name);
    }
    template <class Each>
    void forEach(Each&& each) {
      for (auto& [key, file] : files_.files_) each(file);
    }
    RecordSnapshot snapshot(PendingFile& file) { return files_.snapshotLocked(file); }
    // `file` is gone afterwards; the snapshot removes its record.
    RecordSnapshot forget(PendingFile& file) { return files_.forgetLocked(file); }
    // `file` is no longer shown, and waits by key for a listing to show
    // `item`; the snapshot keeps its record and bytes until then.
    RecordSnapshot land(PendingFile& file, const platform::fileprovider::ItemPtr& item) {
      return files_.landLocked(file, item);
    }
    // The landed file `key`, pending again under its name (or one beside it
    // when that is taken); nothing when there is none.
    PendingFile* unland(const std::string& key) { return files_.unlandLocked(key); }
    // The landed file `key` is gone; the snapshot removes its record.
    std::optional<RecordSnapshot> forgetLanded(const std::string& key) { return files_.forgetLandedLocked(key); }
    void place(PendingFile& file, const std::string& container, const std::string& name) {
      files_.placeLocked(file, container, name);
    }

   private:
    PendingFiles& files_;
    std::lock_guard<std::mutex> lock_;
  };
  Edit edit() { return Edit(*this); }

 private:
  // What runs with mutex_ held ends in Locked.
  PendingFile& addLocked(PendingFile file);
  PendingFile* fileLocked(Ino ino);
  const PendingFile* fileLocked(Ino ino) const;
  PendingFile* fileLocked(const std::string& key);
  PendingFile* namedLocked(const std::string& container, const std::string& name);
  RecordSnapshot snapshotLocked(PendingFile& file);
  RecordSnapshot forgetLocked(PendingFile& file);
  RecordSnapshot landLocked(PendingFile& file, const platform::fileprovider::ItemPtr& item);
  PendingFile* unlandLocked(const std::string& key);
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
