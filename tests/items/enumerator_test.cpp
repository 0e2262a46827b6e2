/*
 * Runs OstrelEnumerator against a scripted TestCompanion server, with a HandshakeHome written with
 * that server's port. The tests cover listings of root, trash, the working set, the residency
 * containers and their "dir:" sub-folders, along with sync anchors and change enumeration. Each
 * test scripts replies for the enumerate route and builds an enumerator with a fingerprint cache
 * lifetime. Callbacks are recorded by observers so the tests can assert how each call ended.
 * Anchors are compared with SHA-256 digests of an expected serialization. One table of failure
 * cases is shared by listing and change tests, which check the mapped host error and the lines
 * written to the log.
 */
#include "extension/items/ostrel_enumerator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "extension/bridge/bridge_error.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_companion.hpp"
#include "tests/support/case_name.hpp"

namespace ostrel {
namespace {

namespace fp = platform::fileprovider;
using testing::HandshakeHome;
using testing::LogCapture;
using testing::ScriptedReply;
using testing::TestCompanion;
using Ids = std::vector<std::string>;
using namespace std::chrono_literals;

// These are the host's fixed container identifiers. Below, root and trash are answered without any
// request, and the working set combines the device residencies.
const std::string root = "NSFileProviderRootContainerItemIdentifier";
const std::string workingSet = "NSFileProviderWorkingSetContainerItemIdentifier";
const std::string trash = "NSFileProviderTrashContainerItemIdentifier";
// The companion route that every listing and anchor request in these tests goes to; replies are
// scripted against it.
constexpr const char* enumeratePath = "/vault/finder/enumerate";

// Collects every listing callback so a test can assert that a listing ended in exactly one way.
class RecordingObserver final : public fp::EnumerationObserver {
 public:
  void didEnumerateItems(std::vector<fp::ItemPtr> items) override { batches.push_back(std::move(items)); }
  void finishEnumeratingUpToPage(std::optional<fp::Page> page) override { pages.push_back(std::move(page)); }
  void finishEnumeratingWithError(fp::Error error) override { errors.push_back(std::move(error)); }

  // The identifiers of the one page of a listing that succeeded.
  Ids ids() const {
    EXPECT_EQ(batches.size(), 1u);
    // A single nullopt page means the listing finished with no further page to fetch.
    EXPECT_EQ(pages, std::vector<std::optional<fp::Page>>{std::nullopt});
    EXPECT_TRUE(errors.empty());
    Ids out;
    if (!batches.empty()) {
      // The guard makes a failed expectation above return an empty list instead of reading an
      // empty vector.
      for (const auto& item : batches.front()) out.push_back(item->itemIdentifier());
    }
    return out;
  }
  // The one error of a listing that failed.
  fp::Error error() const {
    EXPECT_TRUE(batches.empty());
    EXPECT_TRUE(pages.empty());
    EXPECT_EQ(errors.size(), 1u);
    // Returns a default Error when none was recorded, so the calling test keeps running after the
    // failed expectations.
    return errors.empty() ? fp::Error{} : errors.front();
  }

  std::vector<std::vector<fp::ItemPtr>> batches;
  std::vector<std::optional<fp::Page>> pages;
  std::vector<fp::Error> errors;
};

// Records each change-enumeration outcome: either a finish with its anchor and moreComing flag, or
// an error.
class RecordingChangeObserver final : public fp::ChangeObserver {
 public:
  void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor anchor, bool moreComing) override {
    finishes.emplace_back(std::move(anchor), moreComing);
  }
  void finishEnumeratingWithError(fp::Error error) override { errors.push_back(std::move(error)); }

  std::vector<std::pair<fp::SyncAnchor, bool>> finishes;
  std::vector<fp::Error> errors;
};


// Builds a VaultFile whose id also forms the filename, with size 5, modifiedAt 10 and materialized
// false. The default residency is device-only, and the folder is passed through unchanged.
VaultFile record(std::string id, std::optional<std::string> folder, std::string residency = "device-only") {
  return VaultFile{id, id + ".txt", 5, 10, std::move(residency), false, std::move(folder)};
}

// Serializes files into the companion's reply shape. The folder key is left out when the optional
// is empty, which differs from an empty-string folder.
std::string listingJson(const std::vector<VaultFile>& files) {
  nlohmann::json list = nlohmann::json::array();
  for (const VaultFile& f : files) {
    nlohmann::json entry = {{"id", f.id},         {"filename", f.filename},         {"size", f.size},
                            {"modifiedAt", f.modifiedAt}, {"residency", f.residency}, {"materialized", f.materialized}};
    if (f.folder) entry["folder"] = *f.folder;
    list.push_back(entry);
  }
  return nlohmann::json{{"ok", true}, {"files", list}}.dump();
}

// Anchors hold the raw digest bytes in a string, so expected values are built the same way.
std::string digestOf(std::string_view text) {
  auto digest = platform::sha256(text);
  return std::string(digest.begin(), digest.end());
}

ScriptedReply ok(const std::vector<VaultFile>& files) { return ScriptedReply{.status = 200, .body = listingJson(files)}; }
// Failure bodies are sent as text/plain with the given status, so the bridge sees them as non-JSON
// unless the text happens to parse.
ScriptedReply failing(int status, std::string body) {
  return ScriptedReply{.status = status, .body = std::move(body), .contentType = "text/plain"};
}

class EnumeratorTest : public ::testing::Test {
 protected:
  // Every test starts with a handshake pointing at the companion, and with an empty successful
  // listing for any request a test doesn't script.
  void SetUp() override {
    home.write(companion.port());
    companion.script(enumeratePath, ok({}));
  }

  // The default one-hour lifetime keeps a fingerprint cached for the whole test unless a test
  // passes a shorter one.
  std::unique_ptr<OstrelEnumerator> enumerator(const std::string& container,
                                               OstrelEnumerator::Clock::duration lifetime = 1h) {
    return std::make_unique<OstrelEnumerator>(container, bridge, lifetime);
  }
  // Each call uses a fresh enumerator, so no cached fingerprint carries over between listings.
  RecordingObserver list(const std::string& container, const fp::Page& page = {}) {
    RecordingObserver observer;
    enumerator(container)->enumerateItems(observer, page);
    return observer;
  }
  // The count is checked right after the call, so the completion must have run exactly once before
  // currentSyncAnchor returns.
  std::optional<fp::SyncAnchor> anchor(OstrelEnumerator& e) {
    std::optional<fp::SyncAnchor> result;
    int calls = 0;
    e.currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) {
      result = std::move(a);
      ++calls;
    });
    EXPECT_EQ(calls, 1);
    return result;
  }
  // Every change enumeration must end in exactly one finish or one error.
  RecordingChangeObserver changes(OstrelEnumerator& e, const fp::SyncAnchor& from) {
    RecordingChangeObserver observer;
    e.enumerateChanges(observer, from);
    EXPECT_EQ(observer.finishes.size() + observer.errors.size(), 1u);
    return observer;
  }
  // Returns the residency query of each request in the order sent, with "?" where the query is
  // missing. Tests use it to assert both which residencies were asked for and in what order.
  std::vector<std::string> askedResidencies() const {
    std::vector<std::string> slugs;
    for (const auto& request : companion.requests()) {
      auto it = request.query.find("residency");
      slugs.push_back(it == request.query.end() ? "?" : it->second);
    }
    return slugs;
  }

  TestCompanion companion;
  HandshakeHome home;
  std::shared_ptr<const OstrelBridge> bridge =
      std::make_shared<OstrelBridge>(BridgeSettings{.requestTimeout = 5, .streamingTimeout = 5, .grace = 1});
};

// Listing

TEST_F(EnumeratorTest, RootAndTrashAreAnsweredWithoutTheApp) {
  // With the handshake removed, root still lists the three residency folders and trash is empty
  // whatever page is asked for.
  home.removeHandshake();
  EXPECT_EQ(list(root).ids(), (Ids{"device-only", "device-and-cloud", "cloud-only"}));
  EXPECT_EQ(list(trash, "any page").ids(), Ids{});
  EXPECT_EQ(companion.requestCount(), 0u);
}

TEST_F(EnumeratorTest, ResidencyFolderAndSubFolderListTheirOwnContent) {
  // "x/y" appears only under x, and "z/deep" adds only z at the residency level. A residency lists
  // its first-level folders before its top-level files.
  companion.script(enumeratePath, ok({record("top", std::nullopt), record("inx", "x"), record("iny", "x/y"),
                                      record("inz", "z/deep")}));
  EXPECT_EQ(list("cloud-only").ids(), (Ids{"dir:cloud-only/x", "dir:cloud-only/z", "top"}));
  EXPECT_EQ(list("dir:cloud-only/x", "page 2").ids(), (Ids{"dir:cloud-only/x/y", "inx"}));
  // Each listing is one request for the residency, including the sub-folder listing that carries a
  // page token.
  EXPECT_EQ(askedResidencies(), (std::vector<std::string>{"cloud-only", "cloud-only"}));
}

class UnknownContainerTest : public EnumeratorTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnknownContainerTest, IsNoSuchItemWithoutAsking) {
  EXPECT_EQ(list(GetParam()).error(), (fp::Error{"NSFileProviderErrorDomain", -1005, std::nullopt}));
  EXPECT_EQ(companion.requestCount(), 0u);
}

// Covers an unknown residency, "dir:" identifiers with no path or with an empty segment, case
// variants and the empty string. All of them must fail without a request.
INSTANTIATE_TEST_SUITE_P(Identifiers, UnknownContainerTest,
                         ::testing::Values("dir:nowhere/x", "nowhere", "dir:device-only", "dir:device-only/a//b",
                                           "Device only", "DEVICE-ONLY", ""),
    [](const auto& test) { return ::ostrel::testing::caseName(std::string(test.param), test.index); });

class SignedOutTest : public EnumeratorTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SignedOutTest, ListsNothingWithoutError) {
  // Signed out, a residency, a folder and the working set all list nothing and report no error.
  home.write(companion.port(), {{"signedIn", false}});
  EXPECT_EQ(list(GetParam()).ids(), Ids{});
}

INSTANTIATE_TEST_SUITE_P(Containers, SignedOutTest,
                         ::testing::Values("device-only", "dir:device-only/a", workingSet),
    [](const auto& test) { return ::ostrel::testing::caseName(std::string(test.param), test.index); });

TEST_F(EnumeratorTest, WorkingSetHoldsEveryFileAndFolderOfTheDeviceResidencies) {
  // scriptOnce replies are used in order, so the first reply answers device-only. The working set
  // lists that residency's files in reply order, then each ancestor folder once: "a/b/c" adds a,
  // a/b and a/b/c, "a/b" adds nothing new, and "" adds no folder. The device-and-cloud results
  // follow.
  companion.scriptOnce(enumeratePath, ok({record("f1", std::nullopt), record("f2", "a/b/c"), record("f3", "a/b"),
                                          record("f4", "")}));
  companion.scriptOnce(enumeratePath, ok({record("g1", "q", "device-and-cloud")}));
  EXPECT_EQ(list(workingSet).ids(),
            (Ids{"f1", "f2", "f3", "f4", "dir:device-only/a", "dir:device-only/a/b", "dir:device-only/a/b/c", "g1",
                 "dir:device-and-cloud/q"}));
  EXPECT_EQ(askedResidencies(), (std::vector<std::string>{"device-only", "device-and-cloud"}));
}

TEST_F(EnumeratorTest, WorkingSetNeverListsAnEmptyFolderPath) {
  // A leading slash yields an empty first prefix; that prefix is skipped, while the full path is
  // still listed.
  companion.scriptOnce(enumeratePath, ok({record("f1", "/lead")}));
  companion.scriptOnce(enumeratePath, ok({}));
  EXPECT_EQ(list(workingSet).ids(), (Ids{"f1", "dir:device-only//lead"}));
}

TEST_F(EnumeratorTest, WorkingSetWhoseSecondResidencyFailsReportsOnlyTheError) {
  LogCapture log;
  companion.scriptOnce(enumeratePath, ok({record("f1", std::nullopt)}));
  // After the first reply is used, every later request fails, so the device-and-cloud request gets
  // the 500. Its JSON error text becomes the description, and the items already fetched are never
  // reported.
  companion.script(enumeratePath, failing(500, R"({"error":"Vault disk is full."})"));
  fp::Error error = list(workingSet).error();
  // The code is taken from the error itself, so only the domain and the description are pinned
  // here.
  EXPECT_EQ(error, (fp::Error{"com.ostrel.fileprovider.bridge", error.code, "Vault disk is full."}));
  EXPECT_EQ(log.lines(), Ids{"error|enumerate working set failed: Vault disk is full."});
}

struct FailureCase {
  const char* name;
  std::function<void(HandshakeHome&, TestCompanion&)> arrange;
  BridgeError thrown;     // what the bridge throws
  bool unavailable;       // reaches the host as serverUnreachable
};

class ListingFailureTest : public EnumeratorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ListingFailureTest, IsLoggedAndMapped) {
  const FailureCase& c = GetParam();
  c.arrange(home, companion);
  // A residency and a sub-folder each get their own log capture and must each produce exactly one
  // log line.
  for (const std::string container : {"device-only", "dir:device-only/a"}) {
    LogCapture log;
    fp::Error error = list(container).error();
    EXPECT_EQ(error.localizedDescription, c.thrown.errorDescription());
    if (c.unavailable) {
      EXPECT_EQ(error.domain, "NSFileProviderErrorDomain");
      // An unavailable app reaches the host as -1004 in the file provider domain, while the
      // description still comes from the bridge error.
      EXPECT_EQ(error.code, -1004);
    } else {
      EXPECT_EQ(error.domain, "com.ostrel.fileprovider.bridge");
    }
    EXPECT_EQ(log.lines(), Ids{"error|enumerate " + container + " failed: " + c.thrown.errorDescription()});
  }
}

void noHandshake(HandshakeHome& h, TestCompanion&) { h.removeHandshake(); }
// A 409 reply stands for no vault being bound yet. The next two helpers set clearing flags in the
// handshake, and the last two give a 500 and a 200 whose body isn't JSON.
void notReady(HandshakeHome&, TestCompanion& c) { c.script(enumeratePath, failing(409, "no vault bound yet")); }
void clearing(HandshakeHome& h, TestCompanion& c) { h.write(c.port(), {{"clearing", true}}); }
void stuck(HandshakeHome& h, TestCompanion& c) { h.write(c.port(), {{"clearing", true}, {"stuck", true}}); }
void serverError(HandshakeHome&, TestCompanion& c) { c.script(enumeratePath, failing(500, "boom")); }
void garbled(HandshakeHome&, TestCompanion& c) { c.script(enumeratePath, failing(200, "not json")); }

// Listing and change requests meet the same failures.
const std::vector<FailureCase> failureCases{
    {"NotRunning", noHandshake, BridgeError::appNotRunning(), true},
    {"NotReady", notReady, BridgeError::notReady(), true},
    {"Clearing", clearing, BridgeError::clearingPrevious(), true},
    {"Stuck", stuck, BridgeError::clearingStuck(), true},
    {"Http", serverError, BridgeError::http(500, "boom"), false},
    {"Malformed", garbled, BridgeError::malformed("enumerate"), false},
};

// Uses each case's name as the suffix of the generated test name.
std::string failureName(const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingFailureTest,
    ::testing::ValuesIn(failureCases), failureName);

// Change tracking

class ConstantAnchorTest : public EnumeratorTest,
                           public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// With no app running, root and trash report their constant anchors. Changes from that constant
// finish at the same anchor with moreComing false, and any other anchor fails with -1002.
TEST_P(ConstantAnchorTest, NeverAsksTheApp) {
  home.removeHandshake();
  auto [container, constant] = GetParam();
  auto e = enumerator(container);
  EXPECT_EQ(anchor(*e), constant);
  EXPECT_EQ(changes(*e, constant).finishes, (std::vector<std::pair<fp::SyncAnchor, bool>>{{constant, false}}));
  EXPECT_EQ(changes(*e, "root/v1").errors, (std::vector<fp::Error>{{"NSFileProviderErrorDomain", -1002, std::nullopt}}));
  EXPECT_EQ(companion.requestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Containers, ConstantAnchorTest,
                         ::testing::Values(std::pair{root, std::string("root/v2")},
                                           std::pair{trash, std::string("trash/v2")}),
    [](const auto& test) { return ::ostrel::testing::caseName(test.param.first, test.index); });

TEST_F(EnumeratorTest, ResidencyAndItsSubFoldersShareTheDigestOfTheResidencyListing) {
  companion.script(enumeratePath,
                   ok({VaultFile{"f1", "a.txt", 5, 10, "cloud-only", false, "x"}}));
  // The digest input has one line per file, with fields joined by "|", modifiedAt written as
  // "10.0" and the bool as false. A "--" line naming the residency follows, and lines are joined
  // by newlines.
  std::string expected = digestOf("f1|a.txt|5|10.0|cloud-only|false|x\n--cloud-only");
  EXPECT_EQ(anchor(*enumerator("cloud-only")), expected);
  // A sub-folder gets the anchor of its whole residency, even for a path that no file is in.
  EXPECT_EQ(anchor(*enumerator("dir:cloud-only/x")), expected);
  EXPECT_EQ(anchor(*enumerator("dir:cloud-only/elsewhere/deep")), expected);
}

TEST_F(EnumeratorTest, WorkingSetAnchorCoversOnlyTheDeviceResidencies) {
  // The working set digests both device sections, device-only first, and makes one request per
  // residency.
  EXPECT_EQ(anchor(*enumerator(workingSet)), digestOf("--device-only\n--device-and-cloud"));
  EXPECT_EQ(askedResidencies(), (std::vector<std::string>{"device-only", "device-and-cloud"}));
}

// Anchors are remembered by the bytes of the replies they were computed
// from; the same bytes listed for another residency, or signed out, still
// give that residency's own anchor.
TEST_F(EnumeratorTest, TheSameRepliesGiveEachContainerItsOwnAnchor) {
  // Two rounds prove that a later lookup with identical reply bytes still returns the container's
  // own anchor and not one stored for another container.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(anchor(*enumerator("cloud-only")), digestOf("--cloud-only"));
    EXPECT_EQ(anchor(*enumerator("device-only")), digestOf("--device-only"));
    EXPECT_EQ(anchor(*enumerator(workingSet)), digestOf("--device-only\n--device-and-cloud"));
  }
  companion.script(enumeratePath, ok({record("f1", "a")}));
  EXPECT_EQ(anchor(*enumerator("device-only")), digestOf("f1|f1.txt|5|10.0|device-only|false|a\n--device-only"));
  home.write(companion.port(), {{"signedIn", false}});
  EXPECT_EQ(anchor(*enumerator("device-only")), digestOf("--device-only"));
}

TEST_F(EnumeratorTest, ChangesEndQuietlyUntilTheListingChanges) {
  companion.script(enumeratePath, ok({record("f1", "a")}));
  // A zero lifetime makes every anchor and change call fetch again, so a changed reply is seen at
  // once.
  auto e = enumerator("dir:device-only/a", 0s);
  fp::SyncAnchor held = anchor(*e).value();
  EXPECT_EQ(changes(*e, held).finishes, (std::vector<std::pair<fp::SyncAnchor, bool>>{{held, false}}));

  VaultFile touched = record("f1", "a");
  // Only the materialized flag flips, but it is part of the digest line, so the held anchor goes
  // stale and changes fail with -1002.
  touched.materialized = true;
  companion.script(enumeratePath, ok({touched}));
  EXPECT_EQ(changes(*e, held).errors, (std::vector<fp::Error>{{"NSFileProviderErrorDomain", -1002, std::nullopt}}));
}

TEST_F(EnumeratorTest, UnknownIdentifierHasNoAnchor) {
  auto e = enumerator("dir:nowhere/x");
  EXPECT_EQ(anchor(*e), std::nullopt);
  // An unknown identifier has no anchor, and changes from any anchor, even an empty one, fail with
  // -1002 without a request.
  EXPECT_EQ(changes(*e, "").errors, (std::vector<fp::Error>{{"NSFileProviderErrorDomain", -1002, std::nullopt}}));
  EXPECT_EQ(companion.requestCount(), 0u);
}

TEST_F(EnumeratorTest, FingerprintIsCachedForItsLifetimeOnly) {
  auto lasting = enumerator("device-only", 1h);
  fp::SyncAnchor first = anchor(*lasting).value();
  EXPECT_EQ(changes(*lasting, first).finishes.size(), 1u);
  // The anchor and the change check share one cached fetch within the hour.
  EXPECT_EQ(companion.requestCount(), 1u);

  // Each enumerator has its own cache.
  auto brief = enumerator("device-only", 20ms);
  anchor(*brief);
  std::this_thread::sleep_for(30ms);
  anchor(*brief);
  // The brief enumerator fetches once, its 20ms entry expires during the 30ms sleep, and it
  // fetches again, bringing the total to three requests.
  EXPECT_EQ(companion.requestCount(), 3u);
}

TEST_F(EnumeratorTest, FailedFingerprintIsNotCached) {
  // After the single 500, later requests fall back to the empty listing from SetUp. The second
  // anchor therefore succeeds only if the failure was not cached.
  companion.scriptOnce(enumeratePath, failing(500, "boom"));
  auto e = enumerator("device-only", 1h);
  EXPECT_EQ(anchor(*e), std::nullopt);
  EXPECT_EQ(anchor(*e), digestOf("--device-only"));
  EXPECT_EQ(companion.requestCount(), 2u);
}

TEST_F(EnumeratorTest, SignedOutResidencyHasTheAnchorOfAnEmptyOne) {
  home.write(companion.port(), {{"signedIn", false}});
  auto e = enumerator("device-only");
  EXPECT_EQ(anchor(*e), digestOf("--device-only"));
}

class ChangeFailureTest : public EnumeratorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ChangeFailureTest, EndsWithTheHostsErrorAndLogsOnlyUnexpectedOnes) {
  const FailureCase& c = GetParam();
  c.arrange(home, companion);
  LogCapture log;
  auto e = enumerator("dir:device-only/a");
  // The anchor is nullopt under every failure in the table.
  EXPECT_EQ(anchor(*e), std::nullopt);
  fp::Error error = changes(*e, "old").errors.at(0);
  if (c.unavailable) {
    // The host waits for the app either way, so not ready reads as not running.
    const BridgeError& shown = c.thrown.isNotReady() ? BridgeError::appNotRunning() : c.thrown;
    EXPECT_EQ(error, (fp::Error{"NSFileProviderErrorDomain", -1004, shown.errorDescription()}));
    EXPECT_EQ(log.lines(), Ids{});
  } else {
    EXPECT_EQ(error.domain, "com.ostrel.fileprovider.bridge");
    EXPECT_EQ(error.localizedDescription, c.thrown.errorDescription());
    EXPECT_EQ(log.lines(), Ids{"error|enumerateChanges dir:device-only/a failed: " + c.thrown.errorDescription()});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeFailureTest,
    ::testing::ValuesIn(failureCases), failureName);

TEST_F(EnumeratorTest, ConcurrentFingerprintsAgree) {
  companion.script(enumeratePath, ok({record("f1", "a"), record("f2", std::nullopt)}));
  auto e = enumerator("device-only", 2ms);  // short enough that threads both hit and refill the cache
  fp::SyncAnchor expected = anchor(*e).value();
  std::vector<std::thread> threads;
  std::atomic<int> agreed{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        std::optional<fp::SyncAnchor> got;
        e->currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) { got = std::move(a); });
        RecordingChangeObserver observer;
        // Each thread asks for changes from the anchor computed up front. Since the reply never
        // changes, every call must finish at that anchor, whether the cache hits or refills.
        e->enumerateChanges(observer, expected);
        if (got == expected && observer.finishes.size() == 1 && observer.errors.empty()) ++agreed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Eight threads doing ten rounds each must agree in all 80 rounds.
  EXPECT_EQ(agreed.load(), 80);
}

}  // namespace
}  // namespace ostrel
