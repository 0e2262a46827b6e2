/*
 * Decides at host start what each stored pending record becomes, and words the sentences shown for
 * unfinished copies. pendingFilesAtStart walks the store, makes an empty data file where none
 * exists, passes the data size (or -1 when absent) to recordAtStart, and saves only records whose
 * state it changed; a failed save is logged and the record is still returned.
 */
#include "host/pending/local_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "host/vault/conflict_name.hpp"
#include "host/vault/safe_name.hpp"
#include "host/vault/vault_items.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

StartedRecord recordAtStart(LocalFileRecord record, std::int64_t dataSize) {
  StartedRecord started;
  if (record.state == LocalState::writing && record.closedSize == dataSize) {
    // Its writer's close returned with these very bytes; only the release
    // that hands it on did not come. One meant to replace a vault file
    // still waits for that file's name.
    if (record.wanted.empty()) {
      record.state = LocalState::pending;
    } else {
      record.state = LocalState::conflict;
      record.error = conflictSentence(record.wanted, record.name);
    }
    started.changed = true;
  } else if (record.state == LocalState::writing) {
    // Bytes that differ from the size noted at close mark the copy as unfinished.
    record.state = LocalState::interrupted;
    record.error = interruptedSentence(record.name);
    started.changed = true;
  } else if (record.state == LocalState::uploading) {
    // Left "uploading" on disk until the vault was looked at, so a second
    // stop before that looks again.
    record.state = LocalState::pending;
    // changed stays false, so pendingFilesAtStart does not save this state; checkVault asks the
    // caller to look at the vault first.
    started.checkVault = true;
  }
  started.record = std::move(record);
  return started;
}

std::vector<StartedRecord> pendingFilesAtStart(const PendingStore& store) {
  std::vector<StartedRecord> found;
  for (auto& stored : store.files()) {
    const auto data = store.dataPath(stored.key);
    struct stat st {};
    const bool hasData = ::stat(data.c_str(), &st) == 0;
    if (!hasData) {
      // Recreated empty so the record has data to open; its size is still passed on as -1.
      int made = ::open(data.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (made >= 0) ::close(made);
    }
    StartedRecord started = recordAtStart(std::move(stored), hasData ? st.st_size : -1);
    if (started.changed) {
      try {
        store.save(started.record);
      } catch (const std::exception& error) {
        platform::providerLog().error("cannot record the state of {}: {}", loggedName(started.record.name),
                                      error.what());
      }
    }
    found.push_back(std::move(started));
  }
  return found;
}

std::string interruptedSentence(const std::string& name) {
  return "The copy of \u201C" + name +
         "\u201D did not finish: the folder stopped before the file was closed. Copy it again, or rename it "
         "to add it as it is.";
}

std::string failedWriteSentence(const std::string& name, int error) {
  return "The copy of \u201C" + name + "\u201D did not finish: writing it failed (" +
         std::generic_category().message(error) + "). Copy it again, or rename it to add it as it is.";
}

platform::fileprovider::ItemPtr storedBeforeStop(const Listing& folder, const std::string& name, std::int64_t size) {
  const Child* child = folder.find(name);
  if (!child || !asVaultFile(child->item)) return nullptr;
  // A matching name is not enough: the vault file must have the size given, and one with no size
  // never matches a real size.
  if (child->item->documentSize().value_or(-1) != size) return nullptr;
  return child->item;
}

std::string nameBeside(const std::string& name, const std::string& key) {
  // Example: name report.pdf with key a1b2c3d4e5 gives "report.pdf (a1b2c3d4)"; a key shorter than
  // 8 characters is used whole.
  return name + " (" + key.substr(0, 8) + ")";
}

}  // namespace ostrel::host
