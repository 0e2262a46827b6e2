#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/content/content_cache.hpp"
#include "host/content/content_fetcher.hpp"
#include "host/desktop/user_notice.hpp"
#include "host/listing/listing_cache.hpp"
#include "host/pending/kept_times.hpp"
#include "host/pending/new_folders.hpp"
#include "host/tree/cache_eviction.hpp"
#include "host/drops/drop_route.hpp"
#include "host/tree/extended_attributes.hpp"
#include "host/drops/file_upload.hpp"
#include "host/drops/refusal_sentences.hpp"
#include "host/drops/replacement_drop.hpp"
#include "host/tree/tree_names.hpp"
#include "host/tree/vault_edits.hpp"
#include "host/vault/extension_calls.hpp"
#include "host/vault/inode_table.hpp"
#include "host/writeback/upload_progress.hpp"
#include "host/writeback/write_back.hpp"
#include "platform/fileprovider/replicated_extension.hpp"

namespace ostrel::host {

// Numbers whose attributes the kernel holds out of date: a download saw the
// item newer, or its copy was evicted. Told at the next change check.
class StaleInodes {
 public:
  void add(Ino ino);
  std::vector<Ino> take();

 private:
  std::mutex mutex_;
  std::vector<Ino> inodes_;  // guarded by mutex_
};

// Builds one mount's parts and wires what each tells the others: uploads
// through the upload unit, fetched and evicted copies into stale numbers,
// the cache's question which copies may go. The router (VaultTree) only
// sends the kernel's requests to them. Declared in the order they are
// built; each refers only to those above it, except through the wiring.
class TreeParts {
 public:
  TreeParts(std::shared_ptr<platform::fileprovider::ReplicatedExtension> extension, ContentCache& cache,
            WriteSettings writes, FetchSettings fetches);
  ~TreeParts();
  TreeParts(const TreeParts&) = delete;
  TreeParts& operator=(const TreeParts&) = delete;

  // Told what the user should hear of: the companion app's state, refusals.
  void onUserNotice(UserNoticeSink notice);
  void onVaultChanged(std::function<void()> changed) { vaultChanged = std::move(changed); }
  // From here on uploads run and the kernel may be told of changes.
  void start(KernelNotifier& notifier);
  void stop();

  // Set before start(); the parts hold references to them.
  std::function<void()> vaultChanged;
  UserNoticeSink userNotice;
  KernelNotifier* notifier = nullptr;  // set by start(), before the threads that use it
  StaleInodes stale;

  InodeTable inodes;
  ExtensionCalls calls;
  RefusalSentences refusals;
  UploadProgress uploads;
  ListingCache listings;
  ContentCache& cache;
  ContentFetcher fetcher;
  WriteBack writeBack;
  KeptTimes keptTimes;
  NewFolders folders;
  VaultEdits edits;
  TreeNames names;
  CacheEviction eviction;
  DropRoute route;
  FileUpload upload;
  ReplacementDrop replacements;
  ExtendedAttributes attributes;
};

}  // namespace ostrel::host
