#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "host/content/content_cache.hpp"
#include "host/vault/extension_calls.hpp"
#include "host/pending/pending_store.hpp"

namespace ostrel::host {

// One pending file's way into the vault, on an upload thread: the upload of
// a host that stopped during it is looked for in the vault first (the look
// is given by the tree, which has the listings), and otherwise the bytes are
// sent (given, so tests use a stand-in); a refusal of that name sends it to
// look once more, since the companion app may have finished storing it
// meanwhile. The bytes of a file that landed
// become its item's cached contents. It keeps no state, so it needs no
// lock; the write-back decides what each answer means for the file.
class FileUpload {
 public:
  // The extension's item creation for a file with these bytes.
  using Send = std::function<Outcome<platform::fileprovider::ItemPtr>(const LocalFileRecord& record,
                                                                      const std::filesystem::path& data)>;
  // The vault file that an upload cut short by a stop may have left (of the
  // record's name and folder, `size` bytes long); null when there is none.
  using FindStored = std::function<Outcome<platform::fileprovider::ItemPtr>(const LocalFileRecord& record,
                                                                            std::int64_t size)>;

  struct Sent {
    Outcome<platform::fileprovider::ItemPtr> outcome{};
    bool looked = false;  // the vault was looked at; a retry need not look again
    bool stored = false;  // the outcome is the vault file a stop's upload left, as a listing shows it
  };

  FileUpload(ContentCache& cache, Send send) : cache_(cache), send_(std::move(send)) {}

  // Set before the first upload; without it such a file is sent again.
  void lookForStored(FindStored find) { findStored_ = std::move(find); }

  // The item the file became, or why not; `lookFirst` for the upload of a
  // host that stopped during it.
  Sent run(const LocalFileRecord& record, const std::filesystem::path& data, bool lookFirst) const;
  // The staged bytes become the item's contents; a file kept only in the
  // cloud leaves nothing behind.
  void keepBytes(const platform::fileprovider::ItemPtr& item, const LocalFileRecord& record,
                 const std::filesystem::path& data) const;

 private:
  // The vault file the stopped upload left, or null.
  Outcome<platform::fileprovider::ItemPtr> look(const LocalFileRecord& record,
                                                const std::filesystem::path& data) const;

  ContentCache& cache_;
  const Send send_;
  FindStored findStored_;
};

// The extension's item creation as the send. Its item carries a version of
// its own; the listing's follows later (`UploadedContents`).
FileUpload::Send sendThrough(ExtensionCalls& calls);

}  // namespace ostrel::host
