// The write-back's side of an upload: a file taken out of the queue and
// handed to the upload function, and what its answer makes of the file.

#include "host/writeback/write_back.hpp"

#include "host/vault/host_error.hpp"
#include "host/vault/safe_name.hpp"
#include "host/writeback/upload_outcome.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
using Clock = std::chrono::steady_clock;

void WriteBack::upload(const std::string& key) {
  UploadJob job;
  RecordSnapshot snapshot;
  {
    auto edit = pending_.edit();
    PendingFile* found = edit.file(key);
    if (!found) return;
    PendingFile& file = *found;
    if (file.record.state != LocalState::pending || file.writers > 0) return;
    file.record.state = LocalState::uploading;
    file.outagesSeen = outagesEnded_;
    job = UploadJob{.record = file.record, .ino = file.ino, .data = store_->dataPath(key), .lookFirst = file.checkVault};
    snapshot = edit.snapshot(file);
  }
  // Written before the upload starts, so a host that dies during it knows.
  writer_->write(snapshot);
  auto sent = upload_(job);
  if (sent.looked) {
    auto edit = pending_.edit();
    if (PendingFile* file = edit.file(key)) file->checkVault = false;
  }
  if (sent.outcome) {
    finish(key, *sent.outcome.value, sent.listed);
  } else {
    fail(key, *sent.outcome.error);
  }
}

void WriteBack::finish(const std::string& key, const fp::ItemPtr& item, bool listed) {
  // The upload showed it as the vault item before this, so a lookup, rm or
  // mv in between finds one or the other, never neither.
  RecordSnapshot change;
  {
    auto edit = pending_.edit();
    PendingFile* file = edit.file(key);
    if (!file) return;
    queue_.unschedule(key);
    // Only the vault's listing says the vault keeps it; until then its
    // record and bytes stay.
    change = listed ? edit.forget(*file) : edit.land(*file, item);
  }
  writer_->write(change);
}

void WriteBack::landingSeen(const std::string& key) {
  std::optional<RecordSnapshot> gone;
  {
    auto edit = pending_.edit();
    gone = edit.forgetLanded(key);
  }
  if (gone) writer_->write(*gone);
}

std::optional<LocalFileRecord> WriteBack::landingLost(const std::string& key) {
  RecordSnapshot changed;
  {
    auto edit = pending_.edit();
    PendingFile* file = edit.unland(key);
    if (!file) return std::nullopt;
    queue_.schedule(key, Clock::now());
    changed = edit.snapshot(*file);
  }
  writer_->write(changed);
  return changed.record;
}

void WriteBack::fail(const std::string& key, const fp::Error& error) {
  const std::string sentence = sentenceOf(error);
  RecordSnapshot changed;
  bool refusedNow = false;
  {
    auto edit = pending_.edit();
    PendingFile* found = edit.file(key);
    if (!found) return;
    PendingFile& file = *found;
    file.record.error = sentence;
    const auto next = afterFailure(error, file.record.name, file.failures + 1, file.outagesSeen != outagesEnded_,
                                   settings_.retryDelay, settings_.retryCap);
    file.record.state = next.state;
    if (next.state == LocalState::conflict) {
      file.record.wanted = file.record.name;  // the tree gives it a name of its own beside the vault's file
    } else if (next.state == LocalState::excluded) {
      platform::providerLog().error("\"{}\" was not added: {}", loggedName(file.record.name), loggedName(sentence));
      refusedNow = true;
    } else {
      ++file.failures;
      queue_.schedule(key, Clock::now() + next.retryIn);
      platform::providerLog().error("\"{}\" will be tried again in {} ms: {}", loggedName(file.record.name),
                                    next.retryIn.count(), loggedName(sentence));
    }
    changed = edit.snapshot(file);
  }
  writer_->write(changed);
  if (refusedNow && refused_) refused_(changed.record);
}

}  // namespace ostrel::host
