#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>

#include "host/desktop/user_notice.hpp"
#include "host/vault/extension_calls.hpp"
#include "host/listing/listing_cache.hpp"
#include "host/pending/new_folders.hpp"
#include "host/writeback/uploaded_contents.hpp"
#include "host/writeback/write_back.hpp"

namespace ostrel::host {

// The tree's side of dropped files between their uploads (each upload is a
// `FileUpload`): their names checked against the vault's after each change
// check (a file whose name the vault has stands beside it in conflict), the
// user told of a refusal, a landed file let go once a listing shows it, and
// the outage's end offering what waited for it again. It runs on the
// upload threads and the change checker's, never on a request's, and keeps
// no lock of its own.
class DropRoute {
 public:
  DropRoute(ExtensionCalls& calls, ListingCache& listings, InodeTable& inodes, ContentCache& cache,
            NewFolders& folders, WriteBack& writeBack, const std::function<void()>& vaultChanged,
            const UserNoticeSink& userNotice);

  // Before the first upload; the notifier outlives the uploads.
  void start(KernelNotifier& notifier);

  // The landed bytes waiting for the listing's version; uploads add to them.
  UploadedContents& uploadedContents() { return uploadedContents_; }
  // The write-back refused the file: the user hears why, or, when recovery
  // offers it again by itself, that it will be.
  void refused(const LocalFileRecord& record);
  // After each change check, on its thread.
  void afterRefresh();

 private:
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
