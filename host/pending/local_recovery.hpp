#pragma once

// How the files the user made come back after a host that stopped without
// warning, and how one that the vault refused stays in sight.

#include <cstdint>
#include <string>
#include <vector>

#include "host/listing/listing.hpp"
#include "host/pending/pending_store.hpp"

namespace ostrel::host {

// A record as the host finds it when it starts. A writer that never closed
// its file through the host may have stopped in the middle, so the file is
// `interrupted` (with the sentence saying so) rather than sent as if whole.
// An upload that was under way may have reached the vault: `checkVault`.
struct StartedRecord {
  LocalFileRecord record{};
  bool checkVault = false;  // look for it in the vault before sending it again
  bool changed = false;     // the record on disk must say so
};
// `dataSize` is the size of the bytes it has.
StartedRecord recordAtStart(LocalFileRecord record, std::int64_t dataSize);

// The pending files of an earlier host as they are to be taken up, each
// judged as above; the records that changed are saved so. A crash between
// creating a record and its bytes leaves no bytes to lose: an empty file
// stands for them.
std::vector<StartedRecord> pendingFilesAtStart(const PendingStore& store);

std::string interruptedSentence(const std::string& name);
// The same for a copy the host answered a write of with the error `error`.
std::string failedWriteSentence(const std::string& name, int error);

// The vault file that an upload cut short may have left: of that name in
// the folder's listing, and of that size. Nothing when there is none.
platform::fileprovider::ItemPtr storedBeforeStop(const Listing& folder, const std::string& name, std::int64_t size);

// The name a refused file takes while a vault file holds its own, so it
// stays visible and removable beside it.
std::string nameBeside(const std::string& name, const std::string& key);

}  // namespace ostrel::host
