#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>

#include "host/desktop/user_notice.hpp"
#include "host/vault/extension_calls.hpp"
#include "host/writeback/file_upload.hpp"
#include "host/listing/listing_cache.hpp"
#include "host/pending/new_folders.hpp"
#include "host/writeback/uploaded_contents.hpp"
#include "host/writeback/write_back.hpp"

namespace ostrel::host {

// The tree's side of a dropped file's way into the vault: its name checked
// against the vault's before it is sent and after each change check (a
// file whose name the vault has stands beside it in conflict), what its
// upload's answer means (a refusal for the companion app's absence waits
// for the outage to end, which offers it again), and where it lands. It
// runs on the upload threads and the change checker's, never on a
// request's, and keeps no lock of its own.
class DropRoute {
 public:
  // The vault's listing of a container (the tree's: new folders list empty).
  using Lister = std::function<Result<ListingPtr>(const std::string& container)>;

  DropRoute(ExtensionCalls& calls, ListingCache& listings, InodeTable& inodes, ContentCache& cache,
            NewFolders& folders, WriteBack& writeBack, Lister list, const std::function<void()>& vaultChanged,
            const UserNoticeSink& userNotice);

  // Before the first upload; the notifier outlives the uploads.
  void start(KernelNotifier& notifier);

  // One upload through `send`, sent only under a name the vault does not have.
  Outcome<platform::fileprovider::ItemPtr> send(const FileUpload::Send& send, const LocalFileRecord& record,
                                                const std::filesystem::path& data);
  // What an upload cut short by a stop left in the vault (the write-back
  // asks); the folder is listed afresh, since the companion app may have
  // stored it since the listing the tree holds.
  Outcome<platform::fileprovider::ItemPtr> stored(const LocalFileRecord& record, std::int64_t size);
  void landed(const WriteBack::Landed& landed);
  // The write-back refused the file: the user hears why, or, when recovery
  // offers it again by itself, that it will be.
  void refused(const LocalFileRecord& record);
  // After each change check, on its thread.
  void afterRefresh();

 private:
  Outcome<platform::fileprovider::ItemPtr> answered(const LocalFileRecord& record,
                                                    Outcome<platform::fileprovider::ItemPtr> outcome);
  // Gives a file that a vault file of its name would hide a name beside it
  // (a pending one stands in conflict until the vault's name is free, a
  // refused or interrupted one keeps its state), and a file in conflict its
  // own name back once it is free.
  void settleNames();
  // Lets a landed file go once a listing shows its item, and shows it again
  // as pending, to be sent again, once the vault says it has no such item.
  void settleLanded();
  // Whether a file given up on while the handshake was unreadable waits,
  // and the companion app answers now.
  bool handshakeBack();

  ExtensionCalls& calls_;
  ListingCache& listings_;
  InodeTable& inodes_;
  ContentCache& cache_;
  NewFolders& folders_;
  WriteBack& writeBack_;
  const Lister list_;
  const std::function<void()>& vaultChanged_;
  const UserNoticeSink& userNotice_;
  KernelNotifier* notifier_ = nullptr;  // set by start(), before the threads that use it
  UploadedContents uploadedContents_;
  std::atomic<bool> recoveryDue_{false};  // the companion app answers again
  // Change checks each landed file waited for a listing to show its item,
  // by key; only the change checker's thread uses it.
  std::unordered_map<std::string, int> landedWaits_;
};

}  // namespace ostrel::host
