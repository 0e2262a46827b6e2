/*
 * Tests the provider's fetchContents through ProviderTest, whose companion answers the content
 * path with scripted bytes and the enumerate path with listings. On success the bytes land in a
 * new file named by an uppercase UUID, in the request's temporary folder or else the one TMPDIR
 * names, and then the residencies are listed to find the record for the returned item. The
 * completion must run exactly once, with a location and an item on success or with an error and
 * neither. Failures, cancellation and cut-offs leave no file behind. Further tests cover streaming
 * past the in-memory limit, empty bodies and concurrent fetches.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <chrono>

#include "extension/bridge/bridge_error.hpp"
#include "extension/provider/error_mapping.hpp"
#include "tests/provider/provider_fixture.hpp"

namespace ostrel::testing {
namespace {

// Reads in binary mode through the stream buffer, so NUL and every other byte come back unchanged.
std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Marks the body as raw bytes rather than JSON.
ScriptedReply bytes(std::string body) {
  return ScriptedReply{.body = std::move(body), .contentType = "application/octet-stream"};
}

TEST_F(ProviderTest, FetchWritesPrivateUuidFileThenListsAllResidencies) {
  companion.script(contentPath, bytes("hello bytes"));
  // The three enumerate replies are used once each in order: none, then f1 in "Projects", then f1
  // again as cloud-only.
  once(enumeratePath, listing({}));
  once(enumeratePath, listing({record("f1", "device-and-cloud", "Projects")}));
  once(enumeratePath, listing({record("f1", "cloud-only")}));

  FetchResult result = fetch("f1");

  ASSERT_EQ(result.calls, 1);
  ASSERT_FALSE(result.error) << result.error->localizedDescription.value_or("");
  ASSERT_TRUE(result.url);
  ASSERT_TRUE(result.item);
  EXPECT_EQ(result.url->parent_path(), tmpdir.path());
  EXPECT_TRUE(std::regex_match(result.url->filename().string(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(contentsOf(*result.url), "hello bytes");
  struct stat info{};
  ASSERT_EQ(::stat(result.url->c_str(), &info), 0);
  // Only the owner may read and write the downloaded file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(result.item->itemIdentifier(), "f1");
  // The parent comes from the second listing's record, even though the third listing is still
  // requested and also holds f1.
  EXPECT_EQ(result.item->parentItemIdentifier(), "dir:device-and-cloud/Projects");
  EXPECT_EQ(requestPaths(), (std::vector{contentPath, enumeratePath, enumeratePath, enumeratePath}));
}

// The host may give a fetch a folder of its own, to watch that one file grow.
TEST_F(ProviderTest, FetchWritesIntoTheFolderTheRequestNames) {
  companion.script(contentPath, bytes("hello bytes"));
  companion.script(enumeratePath, listing({record("f1", "device-only")}));
  auto folder = tmpdir.path() / "given";
  std::filesystem::create_directory(folder);
  FetchResult result = fetch("f1", fp::Request{.temporaryDirectory = folder});
  ASSERT_TRUE(result.url) << (result.error ? result.error->localizedDescription.value_or("") : "");
  EXPECT_EQ(result.url->parent_path(), folder);
  EXPECT_EQ(contentsOf(*result.url), "hello bytes");
}

// A cancelled download leaves nothing behind and says so through the
// usual error path.
TEST_F(ProviderTest, ACancelledFetchLeavesNoFileAndCarriesECANCELED) {
  // The body trickles for up to a minute, far longer than the test should run, so only the
  // cancellation can end it.
  companion.script(contentPath, ScriptedReply{.body = "x", .contentType = "application/octet-stream",
                                              .ending = ScriptedReply::Ending::trickle,
                                              .trickleEvery = std::chrono::milliseconds(20),
                                              .trickleFor = std::chrono::milliseconds(60000)});
  auto folder = tmpdir.path() / "given";
  std::filesystem::create_directory(folder);
  auto control = std::make_shared<fp::RequestControl>();
  std::thread canceller([&] {
    // Once the file exists, bytes are flowing.
    while (std::filesystem::is_empty(folder)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    control->cancel();
  });
  // The control shared with the request is how the cancel reaches the download in progress.
  FetchResult result = fetch("f1", fp::Request{.control = control, .temporaryDirectory = folder});
  canceller.join();
  EXPECT_EQ(result.calls, 1);
  ASSERT_TRUE(result.error);
  // Cancellation arrives as ECANCELED in the system domain, and the partly written file must be
  // gone from the folder.
  EXPECT_EQ(result.error->domain, fp::systemErrorDomain);
  EXPECT_EQ(result.error->code, ECANCELED);
  EXPECT_FALSE(result.url);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(ProviderTest, FetchStreamsBodiesLargerThanTheInMemoryLimit) {
  // A second provider whose reply limit is 1024 bytes, far below the 3 MiB body, so the content
  // cannot fit under the in-memory limit.
  OstrelFileProvider small(fp::Domain{.identifier = "ostrel"},
                           BridgeSettings{.requestTimeout = 5, .grace = 1, .maxReplyBytes = 1024});
  std::string big(std::size_t{3} << 20, '\0');
  // Each byte is i*31 mod 251, a pattern that includes NULs and repeats only every 251 bytes, so a
  // dropped or misplaced chunk changes the contents.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  companion.script(contentPath, bytes(big));
  companion.script(enumeratePath, listing({record("f1", "device-only")}));

  FetchResult result;
  // The callback fills a FetchResult by hand, counting its calls just as the other tests' fetches
  // do.
  small.fetchContents("f1", std::nullopt, {}, [&](auto url, auto item, auto error) {
    ++result.calls;
    result.url = url;
    result.item = item;
    result.error = error;
  });

  ASSERT_EQ(result.calls, 1);
  ASSERT_FALSE(result.error) << result.error->localizedDescription.value_or("");
  EXPECT_EQ(contentsOf(*result.url), big);
}

TEST_F(ProviderTest, FetchOfEmptyFileMakesEmptyFile) {
  companion.script(contentPath, bytes(""));
  companion.script(enumeratePath, listing({record("f1", "device-only")}));
  FetchResult result = fetch("f1");
  ASSERT_FALSE(result.error) << result.error->localizedDescription.value_or("");
  ASSERT_TRUE(result.url);
  // An empty body still yields a real file of size zero.
  EXPECT_EQ(std::filesystem::file_size(*result.url), 0u);
}

TEST_F(ProviderTest, TwoFetchesOfOneIdGiveTwoFiles) {
  companion.script(contentPath, bytes("x"));
  companion.script(enumeratePath, listing({record("f1", "device-only")}));
  FetchResult first = fetch("f1");
  FetchResult second = fetch("f1");
  ASSERT_TRUE(first.url && second.url);
  // Each fetch gets its own UUID name, so the same id downloaded twice leaves two files.
  EXPECT_NE(*first.url, *second.url);
  EXPECT_EQ(tmpdir.files().size(), 2u);
}

struct FetchFailure {
  std::string name{};
  std::vector<ScriptedReply> content{};   // replies to the content request, once each
  std::vector<ScriptedReply> listings{};  // replies to the listings, once each
  // When false the handshake is removed, so no request can be made.
  bool appRunning = true;
  // Compared whole: domain, code and sentence.
  fp::Error error{};
  std::vector<std::string> paths{};  // the requests, in order
};

std::ostream& operator<<(std::ostream& out, const FetchFailure& c) { return out << c.name; }

class FetchFails : public ProviderTest, public ::testing::WithParamInterface<FetchFailure> {};

// Every failure reaches the completion once, without location or item, and
// leaves no file behind: neither a partial download nor one whose record
// could not be found.
TEST_P(FetchFails, CompletesOnceAndLeavesNoFile) {
  const FetchFailure& c = GetParam();
  // Each scripted reply is used once, in order.
  for (const auto& reply : c.content) once(contentPath, reply);
  for (const auto& reply : c.listings) once(enumeratePath, reply);
  if (!c.appRunning) home.removeHandshake();

  FetchResult result = fetch("f1");

  ASSERT_EQ(result.calls, 1);
  EXPECT_FALSE(result.url);
  EXPECT_FALSE(result.item);
  EXPECT_EQ(result.error, c.error);
  EXPECT_EQ(requestPaths(), c.paths);
  EXPECT_TRUE(tmpdir.files().empty());
}

const std::vector<ScriptedReply> served{bytes("hello")};
// Three empty listings, one for each enumeration a fetch makes when the record is never found.
const std::vector<ScriptedReply> empties{listing({}), listing({}), listing({})};

// noRecordMatches downloads the bytes but finds f1 in no listing, so the file is removed and
// noSuchItem returned. secondListingFails stops at the failing listing. contentHttpFailure never
// lists. appNotRunning makes no request at all and reports the app's sentence.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchFails,
    ::testing::Values(
        FetchFailure{.name = "noRecordMatches", .content = served, .listings = empties,
                     .error = fp::Error::fileProvider(fp::errorCode::noSuchItem),
                     .paths = {contentPath, enumeratePath, enumeratePath, enumeratePath}},
        FetchFailure{.name = "secondListingFails", .content = served,
                     .listings = {listing({record("f1", "device-only")}), failure(500, "listing broke")},
                     .error = fileProviderError(BridgeError::http(500, "listing broke")),
                     .paths = {contentPath, enumeratePath, enumeratePath}},
        FetchFailure{.name = "contentHttpFailure", .content = {failure(500, "no bytes")},
                     .error = fileProviderError(BridgeError::http(500, "no bytes")), .paths = {contentPath}},
        FetchFailure{.name = "appNotRunning", .appRunning = false,
                     .error = fp::Error::fileProvider(fp::errorCode::serverUnreachable,
                                                      "Ostrel isn\u2019t running. Open Ostrel to use this folder.")}),
    [](const auto& param) { return param.param.name; });

TEST_F(ProviderTest, FetchCutOffMidBodyLeavesNoPartialFile) {
  // A 256 KiB body whose connection is dropped part way, so the download fails after writing only
  // some of it.
  companion.script(contentPath, ScriptedReply{.body = std::string(256 * 1024, 'b'),
                                              .contentType = "application/octet-stream",
                                              .ending = ScriptedReply::Ending::dropMidBody});
  FetchResult result = fetch("f1");
  ASSERT_EQ(result.calls, 1);
  EXPECT_TRUE(result.error);
  EXPECT_FALSE(result.url);
  // Nothing is listed after a failed download.
  EXPECT_EQ(requestPaths(), std::vector{contentPath});
  EXPECT_TRUE(tmpdir.files().empty());
}

TEST_F(ProviderTest, FetchIntoMissingTemporaryDirectoryReportsTheFileError) {
  companion.script(contentPath, bytes("hello"));
  ::setenv("TMPDIR", (tmpdir.path() / "gone").c_str(), 1);
  // TMPDIR names a folder that does not exist, so creating the download file fails with ENOENT
  // before any listing.
  FetchResult result = fetch("f1");
  ::setenv("TMPDIR", tmpdir.path().c_str(), 1);
  // TMPDIR was restored before these assertions, so a failing ASSERT cannot leave later tests
  // writing into the missing folder.
  ASSERT_EQ(result.calls, 1);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, fp::systemErrorDomain);
  EXPECT_EQ(result.error->code, ENOENT);
  EXPECT_EQ(requestPaths(), std::vector{contentPath});
}

TEST_F(ProviderTest, ConcurrentFetchesEachGetTheirOwnFile) {
  companion.script(contentPath, bytes("shared bytes"));
  companion.script(enumeratePath, listing({record("f1", "device-only")}));
  constexpr int threads = 6;
  std::vector<FetchResult> results(threads);
  // The latch holds every worker until all six are ready, so the fetches overlap.
  std::latch start(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = fetch("f1");
    });
  }
  for (auto& worker : workers) worker.join();

  std::set<std::filesystem::path> urls;
  for (const auto& result : results) {
    ASSERT_EQ(result.calls, 1);
    ASSERT_FALSE(result.error) << result.error->localizedDescription.value_or("");
    EXPECT_EQ(contentsOf(*result.url), "shared bytes");
    urls.insert(*result.url);
  }
  // Six distinct paths show that no two concurrent fetches wrote the same file.
  EXPECT_EQ(urls.size(), static_cast<std::size_t>(threads));
}

}  // namespace
}  // namespace ostrel::testing
