#include "host/drops/file_upload.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "host/vault/host_error.hpp"
#include "host/pending/item_stat.hpp"
#include "host/listing/listing_build.hpp"
#include "host/vault/local_item.hpp"
#include "host/pending/local_recovery.hpp"
#include "host/pending/recovery_policy.hpp"
#include "host/vault/safe_name.hpp"
#include "platform/fileprovider/content_type.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> contentTypeFor(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::string(fp::contentType::data);
  return fp::MimeDatabase::shared().typeForExtension(std::string_view(name).substr(dot + 1))
      .value_or(std::string(fp::contentType::data));
}

bool found(const ErrorOr<fp::ItemPtr>& stored) { return stored && *stored.value; }

}  // namespace

Uploaded FileUpload::run(const UploadJob& job) {
  Uploaded done;
  if (!job.lookFirst) {
    done.outcome = send(job);
  } else {
    // The companion app may have stored it before the host that sent it
    // stopped: then the vault file takes its place instead of a second copy.
    done.outcome = look(job);
    if (!done.outcome) return done;
    done.looked = true;
    done.listed = found(done.outcome);
    if (!done.listed) {
      done.outcome = send(job);
      if (!done.outcome && (isNameTaken(*done.outcome.error) || isExcluded(*done.outcome.error))) {
        // It may have been storing it while it was looked for: the name it
        // now holds is that upload's, not a second copy's to stand beside.
        auto again = look(job);
        if (found(again)) {
          done.outcome = std::move(again);
          done.listed = true;
        }
      }
    }
  }
  if (done.outcome) land(job, *done.outcome.value);
  return done;
}

ErrorOr<fp::ItemPtr> FileUpload::send(const UploadJob& job) {
  const LocalFileRecord& record = job.record;
  ExtensionCalls& calls = parts_.calls;
  parts_.progress.started(job.data);
  ErrorOr<fp::ItemPtr> outcome;
  // A folder that cannot be listed now is not waited for: the companion app
  // answers the upload.
  auto listing = list_(record.parent);
  if (!listing && calls.unreachable() && calls.answers()) listing = list_(record.parent);
  if (listing && (*listing.value)->find(record.name)) {
    if (vaultChanged_) vaultChanged_();  // the change checker gives it a name of its own
    outcome = ErrorOr<fp::ItemPtr>::failure(hostError(
        HostErrorCode::nameTaken, "The vault already has a file named \u201C" + record.name + "\u201D."));
  } else {
    LocalItem itemTemplate(localIdentifier(record.key), record.parent, record.name, contentTypeFor(record.name));
    outcome = calls.create(itemTemplate, job.data);
    if (outcome.error && isExcluded(*outcome.error)) {
      const std::string sentence = sentenceOf(*outcome.error);
      if (offeredAgainOnRecovery(sentence, record.name) && !calls.unreachable() && calls.answers()) {
        // It answers again already: no outage will end to offer the file again.
        outcome = ErrorOr<fp::ItemPtr>::failure(fp::Error::fileProvider(fp::errorCode::serverUnreachable, sentence));
      }
    }
  }
  parts_.progress.ended(job.data);
  if (outcome.error) parts_.refusals.noteLast(record.name, sentenceOf(*outcome.error), record.key);
  return outcome;
}

ErrorOr<fp::ItemPtr> FileUpload::look(const UploadJob& job) {
  const LocalFileRecord& record = job.record;
  struct stat st {};
  if (::stat(job.data.c_str(), &st) != 0) return {.value = fp::ItemPtr()};
  auto folder = parts_.calls.enumerate(record.parent, false);
  if (!folder) {
    return ErrorOr<fp::ItemPtr>::failure(fp::Error{
        .domain = std::string(fp::systemErrorDomain), .code = errnoFor(*folder.error),
        .localizedDescription = "The folder cannot be listed to look for \u201C" + record.name + "\u201D in the vault."});
  }
  auto stored = storedBeforeStop(*buildListing(folder.value->items, parts_.inodes), record.name, st.st_size);
  if (stored) platform::providerLog().info("\"{}\" was stored before the host stopped", loggedName(record.name));
  return {.value = std::move(stored)};
}

void FileUpload::land(const UploadJob& job, const fp::ItemPtr& item) {
  // As the file is now: the user may have given it a time while it went.
  auto now = parts_.files.file(job.ino);
  if (!now) return;
  const LocalFileRecord& record = now->record;
  platform::providerLog().info("\"{}\" is in the vault as {}", loggedName(record.name), item->itemIdentifier());
  keepBytes(item, record, job.data);
  // Before the number shows the item, so it never shows the vault's date instead.
  if (record.modified) parts_.keptTimes.keep(item, *record.modified);
  const bool keptNumber = parts_.inodes.rebind(job.ino, item);
  parts_.refusals.past(record.key);
  parts_.uploadedContents.landed(item);
  Ino ino = keptNumber ? job.ino : parts_.inodes.assign(item);
  parts_.listings.place(record.parent, Child{.name = record.name, .ino = ino, .item = item},
                        parts_.folders.contains(record.parent));
  // From the upload thread: the kernel asks again for what it holds (now
  // read-only, with the vault's size and date).
  if (keptNumber) {
    notifier_->inodeChanged(job.ino);
  } else if (auto parent = parts_.inodes.find(record.parent)) {
    notifier_->entryChanged(*parent, record.name);
  }
  if (vaultChanged_) vaultChanged_();
}

void FileUpload::keepBytes(const fp::ItemPtr& item, const LocalFileRecord& record, const fs::path& data) {
  if (!asVaultFile(item) || onlyInCloud(item)) return;
  auto version = item->itemVersion();
  // The pending file is read until its record is forgotten, so the cache
  // takes a link of its own to the bytes (a copy across file systems), never
  // the file itself. A ".part-" name is what the cache clears at start.
  const fs::path kept = parts_.cache.folder() / ("landed.part-" + platform::randomUuid());
  try {
    if (::link(data.c_str(), kept.c_str()) != 0) fs::copy_file(data, kept);
    parts_.cache.adopt(item->itemIdentifier(), version ? version->contentVersion : std::string(), kept);
  } catch (const std::exception& failure) {
    std::error_code ignored;
    fs::remove(kept, ignored);
    platform::providerLog().error("cannot keep the contents of {}: {}", loggedName(record.name), failure.what());
  }
}

}  // namespace ostrel::host
