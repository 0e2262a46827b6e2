#include "host/pending/record_writer.hpp"

#include "host/vault/safe_name.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

void RecordWriter::write(const RecordSnapshot& snapshot) {
  const std::string key = snapshot.record.key;
  {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = queued_.try_emplace(key, snapshot);
    if (!fresh && it->second.revision < snapshot.revision) it->second = snapshot;
    if (!writing_.insert(key).second) return;
  }
  for (;;) {
    RecordSnapshot next;
    {
      std::lock_guard lock(mutex_);
      auto it = queued_.find(key);
      if (it == queued_.end()) {
        writing_.erase(key);
        return;
      }
      next = std::move(it->second);
      queued_.erase(it);
      // Keys are never reused, so what was removed stays removed.
      if (written_[key] >= next.revision) continue;
    }
    try {
      if (next.remove) {
        store_.remove(key);
      } else {
        store_.save(next.record);
      }
    } catch (const std::exception& error) {
      // The bytes are still there; only the state beside them is older.
      platform::providerLog().error("cannot record the state of {}: {}", loggedName(next.record.name), error.what());
    }
    std::lock_guard lock(mutex_);
    written_[key] = next.revision;
  }
}

}  // namespace ostrel::host
