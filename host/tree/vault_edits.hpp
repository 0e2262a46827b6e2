#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "host/vault/extension_calls.hpp"
#include "host/listing/listing_cache.hpp"
#include "host/drops/refusal_sentences.hpp"
#include "host/tree/bounded_wait.hpp"

namespace ostrel::host {

// Changes to what the vault holds, asked of the extension after the items'
// capabilities allow them: new folders, moves and deletions. Each answers 0
// or the errno, and never tells the kernel anything: the kernel applies a
// successful change itself. A refusal's sentence is logged and kept for the
// item (a new folder's for the folder it was to go into) until a later
// change of it succeeds. A new folder or a move waits for the companion app
// only `answerBound`: the kernel holds the folders locked meanwhile.
class VaultEdits {
 public:
  VaultEdits(ExtensionCalls& calls, ListingCache& listings, InodeTable& inodes, RefusalSentences& refusals,
             std::chrono::milliseconds answerBound = std::chrono::seconds(5));

  // 0 when the container takes new items, else ENOTDIR or EACCES.
  int refuseUnlessAdding(Ino parent);
  // The extension's folder creation.
  int createFolder(const std::string& container, const std::string& name, platform::fileprovider::ItemPtr& folder);
  // The extension has the last word; it keeps every vault item (EPERM).
  int remove(const std::string& container, const Child& child);
  struct Moved {
    int error = 0;
    // The extension gave no answer that says whether the companion app
    // moved the file (it did not answer within the bound or the bridge's
    // deadline, or sent what could not be read): the move may still happen,
    // and the listings show the truth once they are made again. Not a
    // refusal.
    bool unsettled = false;
  };
  // A vault item to another name or container; shown there at once.
  Moved move(const std::string& from, const Child& child, const std::string& to, const std::string& newName);

 private:
  platform::fileprovider::ItemCapabilities capabilitiesOf(Ino ino);
  void moveUnsettled(const Child& child, const platform::fileprovider::Error* error);
  void lateMove(const std::string& from, const Child& child, const BoundedWait::Answer& moved);

  ExtensionCalls& calls_;
  ListingCache& listings_;
  InodeTable& inodes_;
  RefusalSentences& refusals_;

  // Never held across a call into the extension.
  std::mutex mutex_;
  std::optional<platform::fileprovider::ItemCapabilities> rootCapabilities_;  // guarded by mutex_
  // Last, so its threads, whose late answers use the members above, end first.
  BoundedWait waits_;
};

}  // namespace ostrel::host
