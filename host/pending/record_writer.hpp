#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "host/pending/pending_store.hpp"

namespace ostrel::host {

// A pending file's record as it is to be written: taken under the
// write-back's lock, written after it is released.
struct RecordSnapshot {
  LocalFileRecord record{};
  std::uint64_t revision = 0;  // grows with every change of the record
  bool remove = false;         // the record and its bytes go
};

// Writes records to the pending store with no lock held across the disk:
// of several snapshots of one record, the newest is written last, whatever
// order their callers come in. A caller that finds its record being written
// leaves its snapshot to the thread that writes it.
class RecordWriter {
 public:
  explicit RecordWriter(const PendingStore& store) : store_(store) {}

  void write(const RecordSnapshot& snapshot);

 private:
  const PendingStore& store_;

  // Never held across disk I/O.
  std::mutex mutex_;
  std::map<std::string, RecordSnapshot> queued_;  // by key; guarded by mutex_
  std::set<std::string> writing_;                 // guarded by mutex_
  std::map<std::string, std::uint64_t> written_;  // newest revision on disk; guarded by mutex_
};

}  // namespace ostrel::host
