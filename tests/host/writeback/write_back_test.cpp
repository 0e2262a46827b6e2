#include "host/writeback/write_back.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/vault/host_error.hpp"
#include "host/pending/record_writer.hpp"
#include "host/pending/recovery_policy.hpp"
#include "host/writeback/upload_queue.hpp"
#include "tests/host/vault/fake_extension.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using host::LocalState;
using host::WriteBack;
using Clock = std::chrono::steady_clock;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uploads as the test says: each call waits for an answer the test gives.
class Uploads {
 public:
  host::Uploaded upload(const host::UploadJob& job) {
    std::unique_lock lock(mutex_);
    seen_.push_back(job.record.name + "=" + readAll(job.data));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !answers_.empty(); });
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    answer.looked = answer.looked || job.lookFirst;
    return answer;
  }
  void answer(host::ErrorOr<fp::ItemPtr> outcome) { answer(host::Uploaded{.outcome = std::move(outcome)}); }
  void answer(host::Uploaded uploaded) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(uploaded));
    changed_.notify_all();
  }
  // Waits for the n-th upload to start; what it was given.
  std::string awaitUpload(std::size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= n; }));
    return seen_.size() >= n ? seen_[n - 1] : std::string();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  std::deque<host::Uploaded> answers_;
};

class WriteBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ostrel-writeback-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    if (writeBack) {
      // An upload still waiting for its answer must not hold the stop.
      uploads.answer(host::ErrorOr<fp::ItemPtr>::failure(unreachableError()));
      writeBack.reset();
    }
    fs::remove_all(root);
  }
  void start(host::WriteSettings settings = {}) {
    settings.pendingFolder = root / "pending";
    settings.settleDelay = std::chrono::milliseconds(0);
    // Plays the upload: what it found stored is no send, and what landed is
    // shown before the upload returns.
    writeBack = std::make_unique<WriteBack>(inodes, settings, [this](const host::UploadJob& job) {
      fp::ItemPtr stored = job.lookFirst && findStored ? findStored(job.record) : nullptr;
      auto uploaded = stored ? host::Uploaded{.outcome = {.value = stored}, .looked = true, .listed = true}
                             : uploads.upload(job);
      if (uploaded.outcome) {
        Landed one{.record = job.record, .item = *uploaded.outcome.value};
        if (landedSeen) landedSeen(one);
        std::lock_guard lock(mutex);
        landed.push_back(one);
      }
      return uploaded;
    });
    writeBack->start();
  }
  // A file made, written and closed, as cp does.
  host::Ino write(const std::string& name, const std::string& bytes, bool close = true) {
    auto created = writeBack->create("device-only", name, 0644, O_WRONLY);
    EXPECT_TRUE(created);
    EXPECT_EQ(::write(created.value->fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(created.value->fd);
    if (close) writeBack->writerClosed(created.value->ino);
    return created.value->ino;
  }
  std::string state(host::Ino ino) {
    auto file = writeBack->files().file(ino);
    return file ? host::stateName(file->record.state) : "gone";
  }

  fs::path root;
  host::InodeTable inodes;
  Uploads uploads;
  std::unique_ptr<WriteBack> writeBack;
  struct Landed {
    host::LocalFileRecord record{};
    fp::ItemPtr item{};
  };
  // The vault file an upload cut short by a stop left, or null.
  std::function<fp::ItemPtr(const host::LocalFileRecord&)> findStored;
  std::function<void(const Landed&)> landedSeen;
  std::mutex mutex;
  std::vector<Landed> landed;
};

TEST_F(WriteBackTest, AFileIsUploadedOnceItsLastWriterClosedItAndBecomesTheVaultItem) {
  // Told while its pending name still answers: a lookup, rm or mv at that
  // moment finds one or the other.
  std::atomic<bool> stillPending = false;
  landedSeen = [&](const Landed& one) {
    stillPending = writeBack->files().child(one.record.parent, one.record.name).has_value();
  };
  start();
  host::Ino ino = write("a.txt", "hello", false);
  auto again = writeBack->open(ino, O_WRONLY);
  ASSERT_TRUE(again && *again);
  writeBack->writerClosed(ino);
  EXPECT_EQ(state(ino), "writing") << "a writer still holds it";
  ASSERT_EQ(::pwrite(*again->value, " world", 6, 5), 6);
  ::close(*again->value);
  writeBack->writerClosed(ino);

  EXPECT_EQ(uploads.awaitUpload(1), "a.txt=hello world");
  EXPECT_EQ(state(ino), "uploading");
  uploads.answer({.value = vaultFile("v1", "a.txt", "device-only", 11, 1)});
  // Shown as landed first, then forgotten as a pending file.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !landed.empty() && state(ino) == "gone";
  })) << state(ino);
  EXPECT_TRUE(eventually([&] { return writeBack->store()->files().empty(); })) << "still among the files on their way";
  std::lock_guard lock(mutex);
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_TRUE(stillPending) << "gone from the pending files before it was shown as the vault item";
}

// A landed file's record and bytes stay until a listing shows its item:
// an answer the vault does not stand by (an item it never had) brings the
// file back, pending under its name, and it is sent again. Across a restart too.
TEST_F(WriteBackTest, ALandedFileIsKeptUntilTheVaultShowsItsItemAndSentAgainWhenItHasNone) {
  start();
  std::size_t sentSoFar = 0;
  for (const char* name : {"kept.txt", "made-up.txt"}) {
    host::Ino ino = write(name, name);
    uploads.awaitUpload(++sentSoFar);
    uploads.answer({.value = vaultFile(std::string("v-") + name, name, "device-only", 8, 1)});
    ASSERT_TRUE(eventually([&] { return state(ino) == "gone" && writeBack->files().landed().size() == 1; })) << name;
    auto waiting = writeBack->files().landed();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].record.landedAs, std::string("v-") + name);
    EXPECT_EQ(readAll(writeBack->store()->dataPath(waiting[0].record.key)), name);
    if (std::string(name) == "kept.txt") {
      writeBack->landingSeen(waiting[0].record.key);
      EXPECT_TRUE(writeBack->files().landed().empty());
      EXPECT_TRUE(eventually([&] { return writeBack->store()->landed().empty(); }));
      // The record writer lets the bytes go after the record, on its own thread.
      EXPECT_TRUE(eventually([&] { return !fs::exists(writeBack->store()->dataPath(waiting[0].record.key)); }));
    }
  }

  writeBack.reset();
  start();
  auto waiting = writeBack->files().landed();
  ASSERT_EQ(waiting.size(), 1u) << "a landed file no listing showed was forgotten by the restart";
  EXPECT_EQ(waiting[0].item, nullptr);
  EXPECT_FALSE(writeBack->files().child("device-only", "made-up.txt")) << "it stands as the vault item";
  write("made-up.txt", "another");  // the user took its name meanwhile

  auto again = writeBack->landingLost(waiting[0].record.key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, LocalState::pending);
  EXPECT_NE(again->name, "made-up.txt") << "it hid the user's newer file";
  auto shown = writeBack->files().child("device-only", again->name);
  ASSERT_TRUE(shown);
  std::set<std::string> sent{uploads.awaitUpload(3), uploads.awaitUpload(4)};
  EXPECT_EQ(sent, (std::set<std::string>{"made-up.txt=another", again->name + "=made-up.txt"}));
  for (const char* id : {"v3", "v4"}) uploads.answer({.value = vaultFile(id, "x", "device-only", 7, 1)});
  EXPECT_TRUE(eventually([&] { return !writeBack->files().child("device-only", again->name); }));
}

struct Refusal {
  const char* name;
  fp::Error error;
  const char* after;
  bool retriedAlone;
};

class UploadFailure : public WriteBackTest, public ::testing::WithParamInterface<Refusal> {};

// A failure to retry waits its backoff and is tried again by itself; a
// refusal for good waits for the user (a rename) or a resolved error.
TEST_P(UploadFailure, DecidesWhatComesNext) {
  start({.retryDelay = std::chrono::milliseconds(1), .retryCap = std::chrono::milliseconds(1)});
  host::Ino ino = write("a.txt", "x");
  uploads.awaitUpload(1);
  uploads.answer(host::ErrorOr<fp::ItemPtr>::failure(GetParam().error));
  ASSERT_TRUE(eventually([&] { return state(ino) != "uploading" || uploads.count() > 1; }));
  if (GetParam().retriedAlone) {
    uploads.awaitUpload(2);
  } else {
    EXPECT_EQ(state(ino), GetParam().after);
    EXPECT_EQ(writeBack->files().file(ino)->record.error, host::sentenceOf(GetParam().error));
    EXPECT_EQ(writeBack->rename("device-only", "a.txt", "device-only", "b.txt", 0), 0);
    EXPECT_EQ(uploads.awaitUpload(2), "b.txt=x");
  }
  uploads.answer({.value = vaultFile("v1", "b.txt", "device-only", 1, 1)});
  ASSERT_TRUE(eventually([&] { return state(ino) == "gone"; }));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, UploadFailure,
    ::testing::Values(
        Refusal{"unreachable", unreachableError(), "pending", true},
        Refusal{"excluded", fp::Error::fileProvider(fp::errorCode::excludedFromSync, "“a.txt” is hidden."),
                "excluded", false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RecoveryPolicyTest, OnlyRefusalsForTheCompanionAppsAbsenceOrItsHandshakeComeBackByThemselves) {
  const std::string name = "a.pdf";
  struct Case {
    std::string sentence;
    bool availability;
    bool offeredAgain;
  };
  const Case cases[] = {
      {"Sign in to Ostrel, then add \u201Ca.pdf\u201D again.", true, true},
      {"Ostrel wasn\u2019t open (or was still setting up your account), so \u201Ca.pdf\u201D was not added. "
       "Open Ostrel, then add it again.",
       true, true},
      {"Ostrel is clearing the previous account. \u201Ca.pdf\u201D was not added; add it again once Finder shows "
       "your files.",
       true, true},
      // Given up on while the handshake could not be read.
      {"Could not add a.pdf after 3 attempts: Ostrel sent an unexpected response: handshake unparseable: "
       "not JSON",
       false, true},
      {"Could not add a.pdf after 3 attempts: Ostrel sent an unexpected response: handshake unreadable: "
       "Permission denied",
       false, true},
      // Another file's sentence, the file itself refused, and dead-lettered for another cause.
      {"Sign in to Ostrel, then add \u201Cb.pdf\u201D again.", false, false},
      {"Could not add b.pdf after 3 attempts: Ostrel sent an unexpected response: handshake unparseable: x", false,
       false},
      {"\u201Ca.pdf\u201D is a hidden file and was skipped.", false, false},
      {"Could not add a.pdf after 3 attempts: Ostrel wasn\u2019t open", false, false},
      {"Could not add a.pdf after 3 attempts: Ostrel sent an unexpected response: no id", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::refusedForAvailability(c.sentence, name), c.availability) << c.sentence;
    EXPECT_EQ(host::offeredAgainOnRecovery(c.sentence, name), c.offeredAgain) << c.sentence;
  }
}

// After an outage the files refused for it go again by themselves; a file
// refused for itself waits for the user.
TEST_F(WriteBackTest, AfterAnOutageOnlyFilesRefusedForItAreOfferedAgain) {
  start();
  host::Ino away = write("a.txt", "a");
  uploads.awaitUpload(1);
  uploads.answer(host::ErrorOr<fp::ItemPtr>::failure(fp::Error::fileProvider(
      fp::errorCode::excludedFromSync, "Ostrel wasn\u2019t open (or was still setting up your account), so "
                                       "\u201Ca.txt\u201D was not added. Open Ostrel, then add it again.")));
  // Uploads run side by side: the answer above is a.txt's only once it took it.
  ASSERT_TRUE(eventually([&] { return state(away) == "excluded"; }));
  host::Ino hidden = write(".b.txt", "b");
  uploads.awaitUpload(2);
  uploads.answer(host::ErrorOr<fp::ItemPtr>::failure(
      fp::Error::fileProvider(fp::errorCode::excludedFromSync, "\u201C.b.txt\u201D is a hidden file and was skipped.")));
  ASSERT_TRUE(eventually([&] { return state(away) == "excluded" && state(hidden) == "excluded"; }));

  writeBack->retryAfterOutage();
  EXPECT_EQ(uploads.awaitUpload(3), "a.txt=a");
  uploads.answer({.value = vaultFile("v1", "a.txt", "device-only", 1, 1)});
  ASSERT_TRUE(eventually([&] { return state(away) == "gone"; }));
  EXPECT_EQ(state(hidden), "excluded");
  EXPECT_EQ(uploads.count(), 3u);
}

TEST_F(WriteBackTest, AFileBeingUploadedRefusesChangesUntilTheUploadEnds) {
  start();
  host::Ino ino = write("a.txt", "x");
  uploads.awaitUpload(1);
  EXPECT_EQ(writeBack->open(ino, O_WRONLY)->error, EBUSY);
  EXPECT_EQ(writeBack->remove("device-only", "a.txt"), EBUSY);
  EXPECT_EQ(writeBack->rename("device-only", "a.txt", "device-only", "b.txt", 0), EBUSY);
  uploads.answer(host::ErrorOr<fp::ItemPtr>::failure(
      fp::Error::fileProvider(fp::errorCode::excludedFromSync, "refused")));
  ASSERT_TRUE(eventually([&] { return state(ino) == "excluded"; }));
  EXPECT_EQ(writeBack->remove("device-only", "a.txt"), 0);
  // The upload thread may still be writing the refusal; the removal follows it.
  EXPECT_TRUE(eventually([&] { return writeBack->store()->files().empty(); }));
}

// What a host that stopped without warning left, as the next one takes it
// up: only what can be whole is sent, and an upload the vault had already
// stored is not sent twice.
TEST_F(WriteBackTest, WhatAnEarlierHostLeftIsTakenUpForWhatItIs) {
  struct Left {
    const char* name;
    LocalState state;
    std::optional<std::int64_t> closedSize;
    const char* outcome;  // "sent", "landed" without sending, or the state it waits in
  };
  const Left left[] = {
      {"sending.txt", LocalState::uploading, std::nullopt, "sent"},
      {"stored.txt", LocalState::uploading, std::nullopt, "landed"},
      {"closed.txt", LocalState::writing, 4, "sent"},
      {"cut.txt", LocalState::writing, std::nullopt, "interrupted"},
      {"written-on.txt", LocalState::writing, 2, "interrupted"},
  };
  {
    host::PendingStore store(root / "pending");
    for (const auto& file : left) {
      store.save(host::LocalFileRecord{.key = file.name, .parent = "device-only", .name = file.name,
                                       .state = file.state, .closedSize = file.closedSize});
      std::ofstream(store.dataPath(file.name)) << "kept";
    }
  }
  findStored = [](const host::LocalFileRecord& record) -> fp::ItemPtr {
    if (record.name != "stored.txt") return nullptr;
    return vaultFile("v-stored", record.name, "device-only", 4);
  };
  start();
  std::set<std::string> sent;
  for (std::size_t n = 1; n <= 2; ++n) {
    sent.insert(uploads.awaitUpload(n));
    uploads.answer({.value = vaultFile("v" + std::to_string(n), "x", "device-only", 4)});
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return landed.size() == 3;
  }));
  EXPECT_EQ(sent, (std::set<std::string>{"sending.txt=kept", "closed.txt=kept"}));
  EXPECT_EQ(uploads.count(), 2u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count_if(landed.begin(), landed.end(),
                            [](const auto& one) { return one.item->itemIdentifier() == "v-stored"; }),
              1);
  }
  // The landed ones are no longer on their way once their records say so.
  ASSERT_TRUE(eventually([&] { return writeBack->store()->files().size() == 2; }));
  for (const auto& record : writeBack->store()->files()) {
    EXPECT_EQ(record.state, LocalState::interrupted) << record.name;
    EXPECT_NE(record.error.find("did not finish"), std::string::npos) << record.name;
  }
}

// An upload a stop cut short: the change check leaves its name alone until
// the vault was looked at for it (the vault's file of its name may be its
// own upload), and a vault file its upload finds in a listing needs no
// other listing to let the pending file go.
TEST_F(WriteBackTest, AStoppedUploadIsLookedForBeforeItsNameIsCheckedAndTheVaultsFileTakesItsPlace) {
  {
    host::PendingStore store(root / "pending");
    store.save(host::LocalFileRecord{.key = "k", .parent = "device-only", .name = "a.bin",
                                     .state = LocalState::uploading});
    std::ofstream(store.dataPath("k")) << "bytes";
  }
  start({.retryDelay = std::chrono::hours(1)});
  EXPECT_TRUE(writeBack->files().placed().empty()) << "its name is checked before the vault was looked at";
  EXPECT_EQ(uploads.awaitUpload(1), "a.bin=bytes");
  EXPECT_TRUE(writeBack->files().placed().empty()) << "it is on its way";
  uploads.answer(host::Uploaded{.outcome = {.value = vaultFile("v-stored", "a.bin", "device-only", 5)},
                                .looked = true, .listed = true});
  ASSERT_TRUE(eventually([&] { return writeBack->store()->files().empty(); }));
  EXPECT_TRUE(writeBack->files().landed().empty()) << "a listing showed it already";
  EXPECT_TRUE(writeBack->store()->landed().empty());
}

// A refused file that a vault file of its name would hide moves beside it;
// a file on its way does not, and a name already taken is not given.
TEST_F(WriteBackTest, OnlyAFileThatWaitsForTheUserMovesAside) {
  start();
  write("waits.txt", "x");
  uploads.awaitUpload(1);
  uploads.answer(host::ErrorOr<fp::ItemPtr>::failure(fp::Error::fileProvider(fp::errorCode::excludedFromSync)));
  host::Ino taken = write("taken.txt", "y", false);
  ASSERT_TRUE(eventually([&] { return writeBack->files().waiting().size() == 1; }));
  const std::string key = writeBack->files().waiting()[0].key;

  EXPECT_FALSE(writeBack->moveAside(key, "waits.txt", "taken.txt"));
  EXPECT_FALSE(writeBack->moveAside(key, "other.txt", "aside.txt")) << "it moved on since it was seen";
  EXPECT_FALSE(writeBack->moveAside(writeBack->files().file(taken)->record.key, "taken.txt", "aside.txt"))
      << "a file being written is not waiting";
  ASSERT_TRUE(writeBack->moveAside(key, "waits.txt", "aside.txt"));
  EXPECT_FALSE(writeBack->files().child("device-only", "waits.txt"));
  auto moved = writeBack->files().child("device-only", "aside.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(state(*moved), "excluded") << "moving aside is no rename by the user";
  EXPECT_TRUE(eventually([&] {
    auto records = writeBack->store()->files();
    return std::any_of(records.begin(), records.end(), [](const auto& r) { return r.name == "aside.txt"; });
  }));
}

// A file whose name the vault has stands beside it in conflict and is not
// sent; once the name is free it goes under its own name.
TEST_F(WriteBackTest, AFileInConflictWaitsUnderItsConflictNameAndGoesUnderItsOwn) {
  start();
  host::Ino ino = write("a.txt", "mine", false);
  const std::string key = writeBack->files().file(ino)->record.key;
  EXPECT_FALSE(writeBack->standAside(key, "a.txt", "a (conflict 1).txt")) << "a writer still holds it";
  writeBack->writerClosed(ino);
  uploads.awaitUpload(1);
  uploads.answer(host::ErrorOr<fp::ItemPtr>::failure(host::hostError(host::HostErrorCode::nameTaken, "taken")));
  ASSERT_TRUE(eventually([&] { return state(ino) == "conflict"; }));

  ASSERT_TRUE(writeBack->standAside(key, "a.txt", "a (conflict 1).txt"));
  EXPECT_FALSE(writeBack->files().child("device-only", "a.txt"));
  EXPECT_EQ(writeBack->files().child("device-only", "a (conflict 1).txt"), ino);
  auto record = writeBack->files().file(ino)->record;
  EXPECT_EQ(record.wanted, "a.txt");
  EXPECT_NE(record.error.find("\u201Ca (conflict 1).txt\u201D"), std::string::npos) << record.error;
  writeBack->retryAll();
  EXPECT_EQ(state(ino), "conflict") << "only a free name ends a conflict";
  // Kept across a restart of the host.
  ASSERT_TRUE(eventually([&] {
    auto records = writeBack->store()->files();
    return records.size() == 1 && records[0].wanted == "a.txt" && records[0].state == LocalState::conflict;
  }));

  ASSERT_TRUE(writeBack->takeWantedName(key, "a (conflict 1).txt"));
  EXPECT_EQ(uploads.awaitUpload(2), "a.txt=mine");
  uploads.answer({.value = vaultFile("v1", "a.txt", "device-only", 4, 1)});
  ASSERT_TRUE(eventually([&] { return state(ino) == "gone"; }));
  EXPECT_EQ(uploads.count(), 2u);
}

// A file that replaces a vault file waits beside it in conflict once its
// writer is done, also when the host stopped between the close and the
// release; it is never sent under the name it stands as.
TEST_F(WriteBackTest, AFileReplacingAVaultFileWaitsInConflictOnceWritten) {
  start();
  host::Ino released = 0;
  for (const char* name : {"a (conflict 1).txt", "a (conflict 2).txt"}) {
    auto created = writeBack->create("device-only", name, 0644, O_WRONLY | O_TRUNC, "a.txt");
    ASSERT_TRUE(created) << name;
    ASSERT_EQ(::write(created.value->fd, "mine", 4), 4);
    writeBack->writerFlushed(created.value->ino, created.value->fd);
    ::close(created.value->fd);
    if (!released) released = created.value->ino;
  }
  writeBack->writerClosed(released);
  EXPECT_EQ(state(released), "conflict");
  EXPECT_NE(writeBack->files().file(released)->record.error.find("\u201Ca (conflict 1).txt\u201D"), std::string::npos);

  writeBack.reset();  // the second one's release never came
  start();
  auto records = writeBack->store()->files();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.state, LocalState::conflict) << record.name;
    EXPECT_EQ(record.wanted, "a.txt") << record.name;
  }
  writeBack->retryAll();
  EXPECT_EQ(uploads.count(), 0u);
}

// A copy one of whose writes the host failed (a full disk) is never sent
// cut short, whether its writer's close came or the host stopped first; it
// waits, interrupted, until it is written again.
TEST_F(WriteBackTest, ACopyWithAFailedWriteWaitsInterruptedUntilWrittenAgain) {
  start();
  host::Ino released = 0;
  for (const char* name : {"released.bin", "flushed.bin"}) {
    auto created = writeBack->create("device-only", name, 0644, O_WRONLY);
    ASSERT_TRUE(created) << name;
    ASSERT_EQ(::write(created.value->fd, "half", 4), 4);
    writeBack->writerFlushed(created.value->ino, created.value->fd);  // an earlier close saw these bytes
    writeBack->writeFailed(created.value->ino, ENOSPC);
    writeBack->writerFlushed(created.value->ino, created.value->fd);
    ::close(created.value->fd);
    if (!released) released = created.value->ino;
  }
  writeBack->writerClosed(released);
  EXPECT_EQ(state(released), "interrupted");
  EXPECT_NE(writeBack->files().file(released)->record.error.find("No space left on device"), std::string::npos);
  writeBack->retryAll();

  writeBack.reset();  // the second one's release never came
  start();
  auto records = writeBack->store()->files();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) EXPECT_EQ(record.state, LocalState::interrupted) << record.name;
  writeBack->retryAll();
  EXPECT_EQ(uploads.count(), 0u) << "a copy cut short was sent";

  auto ino = writeBack->files().child("device-only", "released.bin");
  ASSERT_TRUE(ino);
  auto again = writeBack->open(*ino, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(again && *again);
  ASSERT_EQ(::write(*again->value, "whole", 5), 5);
  ::close(*again->value);
  writeBack->writerClosed(*ino);
  EXPECT_EQ(uploads.awaitUpload(1), "released.bin=whole");
  EXPECT_EQ(uploads.count(), 1u);
}

TEST(UploadQueueTest, UploadsInOrderOfDueTimeNotOfScheduling) {
  std::mutex mutex;
  std::vector<std::string> order;
  host::UploadQueue queue([&](const std::string& key) {
    std::lock_guard lock(mutex);
    order.push_back(key);
  });
  const auto now = Clock::now();
  queue.schedule("late", now - std::chrono::seconds(1));
  queue.schedule("early", now - std::chrono::seconds(3));
  queue.schedule("moved", now - std::chrono::seconds(5));
  queue.schedule("moved", now - std::chrono::seconds(2));  // replaces its earlier time
  queue.schedule("gone", now - std::chrono::seconds(4));
  queue.unschedule("gone");
  queue.start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 3;
  }));
  queue.stop();
  EXPECT_EQ(order, (std::vector<std::string>{"early", "moved", "late"}));
}

TEST(RecordWriterTest, TheNewestSnapshotIsWhatStaysWhateverOrderTheWritersComeIn) {
  auto folder = fs::temp_directory_path() / ("ostrel-records-" + std::to_string(::getpid()));
  host::PendingStore store(folder);
  host::RecordWriter writer(store);
  host::LocalFileRecord record{.key = "k", .parent = "device-only", .name = "a", .state = LocalState::uploading};
  writer.write({.record = record, .revision = 2});
  record.state = LocalState::pending;
  writer.write({.record = record, .revision = 1});
  auto files = store.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].state, LocalState::uploading);
  writer.write({.record = record, .revision = 3, .remove = true});
  writer.write({.record = record, .revision = 2});
  EXPECT_TRUE(store.files().empty()) << "a removed record came back";
  fs::remove_all(folder);
}

}  // namespace
}  // namespace ostrel::testing
