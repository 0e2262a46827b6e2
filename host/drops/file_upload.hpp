#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "host/content/content_cache.hpp"
#include "host/vault/extension_calls.hpp"
#include "host/vault/inode_table.hpp"
#include "host/pending/kept_times.hpp"
#include "host/listing/listing_cache.hpp"
#include "host/pending/new_folders.hpp"
#include "host/pending/pending_files.hpp"
#include "host/drops/refusal_sentences.hpp"
#include "host/writeback/upload_progress.hpp"
#include "host/writeback/uploaded_contents.hpp"
#include "host/writeback/write_back.hpp"

namespace ostrel::host {

// One pending file's way into the vault, on an upload thread, and what
// became of it. Its name is checked against the vault's listing before its
// bytes go; the upload of a host that stopped during it is looked for in
// the vault first, and again when the vault refuses its name, since the
// companion app may have finished storing it meanwhile. A file that landed
// is shown as its vault item (its bytes kept as the item's contents, the
// time the user gave it kept) before the write-back lets the pending file
// go. It keeps no state of its own, so it needs no lock.
class FileUpload {
 public:
  // The vault's listing of a container (the tree's: new folders list empty).
  using Lister = std::function<ErrnoOr<ListingPtr>(const std::string& container)>;

  // What an upload reaches; each outlives it.
  struct Parts {
    ExtensionCalls& calls;
    ListingCache& listings;
    InodeTable& inodes;
    ContentCache& cache;
    NewFolders& folders;
    const PendingFiles& files;
    UploadedContents& uploadedContents;
    UploadProgress& progress;
    RefusalSentences& refusals;
    KeptTimes& keptTimes;
  };

  FileUpload(Parts parts, Lister list, const std::function<void()>& vaultChanged)
      : parts_(parts), list_(std::move(list)), vaultChanged_(vaultChanged) {}

  // Before the first upload; the notifier outlives the uploads.
  void start(KernelNotifier& notifier) { notifier_ = &notifier; }

  Uploaded run(const UploadJob& job);

 private:
  // The bytes sent under a name the vault does not have, and what the
  // answer means.
  ErrorOr<platform::fileprovider::ItemPtr> send(const UploadJob& job);
  // The vault file an upload cut short by a stop left (of the file's name
  // and size), or null; its folder is listed afresh, since the companion app
  // may have stored it since the listing the tree holds.
  ErrorOr<platform::fileprovider::ItemPtr> look(const UploadJob& job);
  // Shows the file as the vault item it became.
  void land(const UploadJob& job, const platform::fileprovider::ItemPtr& item);
  // The staged bytes become the item's contents; a file kept only in the
  // cloud leaves nothing behind.
  void keepBytes(const platform::fileprovider::ItemPtr& item, const LocalFileRecord& record,
                 const std::filesystem::path& data);

  Parts parts_;
  const Lister list_;
  const std::function<void()>& vaultChanged_;
  KernelNotifier* notifier_ = nullptr;  // set by start(), before the threads that use it
};

}  // namespace ostrel::host
