#include "tests/host/tree/tree_over_fake.hpp"

namespace ostrel::testing {
namespace {

// The tree over a vault with one "Device only" file, whose moves the test
// answers. Where the companion app keeps the file is its residency; a move
// the companion app carries out changes it, and with it the anchor.
class VaultTreeMoves : public TreeOverFake {
 protected:
  void SetUp() override {
    TreeOverFake::SetUp();
    keptIn("device-only");
  }

  Ino folder(const std::string& name) {
    auto found = tree->lookup(InodeTable::rootIno, name);
    EXPECT_TRUE(found) << name;
    return found ? found.value->st_ino : 0;
  }
  // The folder the file shows in, by the names the user sees.
  std::vector<std::string> showing(const std::string& name) {
    std::vector<std::string> found;
    for (const char* each : {"Device only", "Device + Cloud", "Cloud only"}) {
      if (tree->lookup(folder(each), name)) found.push_back(each);
    }
    return found;
  }
  std::string error(const std::string& folderName, const std::string& name) {
    auto found = tree->lookup(folder(folderName), name);
    if (!found) return "no such file";
    return tree->xattr(found.value->st_ino, "user.ostrel.error").value.value_or("");
  }
  void keptIn(const std::string& where) {
    deviceFilesAre(where == "cloud-only" ? std::vector<fp::ItemPtr>{}
                                         : std::vector<fp::ItemPtr>{vaultFile("w1", "Welcome.txt", where)});
  }
};

struct MoveCase {
  const char* name;
  const char* to;
  const char* newName;
  int expected;
  std::vector<std::string> shownIn;
  std::string shownAs;
};

void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }

class VaultFileMoves : public VaultTreeMoves, public ::testing::WithParamInterface<MoveCase> {};

// The companion app moves a file to another residency and keeps its name,
// whatever name the move proposed: a new name is refused before anything is
// asked, as a rename in place is.
TEST_P(VaultFileMoves, KeepTheNameTheCompanionAppKeeps) {
  const MoveCase& c = GetParam();
  extension->modify = [this](const fp::Item& proposed, fp::ItemFields, fp::ItemChangeCompletion done) {
    keptIn(proposed.parentItemIdentifier());
    done(nullptr, {}, false, std::nullopt);
  };
  ASSERT_EQ(showing("Welcome.txt"), std::vector<std::string>{"Device only"});
  EXPECT_EQ(tree->rename(folder("Device only"), "Welcome.txt", folder(c.to), c.newName, 0), c.expected);
  tree->refresh();
  EXPECT_EQ(showing(c.shownAs), c.shownIn);
  if (c.expected == EPERM) {
    EXPECT_EQ(extension->modifications.load(), 0);
    EXPECT_NE(error("Device only", "Welcome.txt").find("can\u2019t be renamed"), std::string::npos)
        << error("Device only", "Welcome.txt");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VaultFileMoves,
    ::testing::Values(
        MoveCase{"ToAnotherResidency", "Device + Cloud", "Welcome.txt", 0, {"Device + Cloud"}, "Welcome.txt"},
        MoveCase{"ToAnotherResidencyUnderANewName", "Device + Cloud", "Hello.txt", EPERM, {"Device only"},
                 "Welcome.txt"},
        MoveCase{"InPlaceUnderANewName", "Device only", "Hello.txt", EPERM, {"Device only"}, "Welcome.txt"}),
    [](const ::testing::TestParamInfo<MoveCase>& tested) { return std::string(tested.param.name); });

// The companion app carried the move out but its answer never came: the
// user learns the move may still happen, and the next check shows the file
// where the companion app keeps it. An answer that is a refusal stays one.
TEST_F(VaultTreeMoves, AMoveWithoutAnAnswerMayStillHappenAndTheListingsShowTheTruth) {
  struct Unanswered {
    fp::Error error;
    int expected;
    bool applied;
  };
  const Unanswered cases[] = {
      {fp::Error{std::string(fp::bridgeErrorDomain), 1,
                 "Ostrel couldn\u2019t complete that (408): Ostrel did not respond within 65s"},
       EIO, true},
      {fp::Error{std::string(fp::bridgeErrorDomain), 2,
                 "Ostrel sent an unexpected response: transport: Operation too slow"},
       EIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.error.localizedDescription);
    keptIn("device-only");
    tree->refresh();
    ASSERT_EQ(showing("Welcome.txt"), std::vector<std::string>{"Device only"});
    extension->modify = [&](const fp::Item& proposed, fp::ItemFields, fp::ItemChangeCompletion done) {
      if (c.applied) keptIn(proposed.parentItemIdentifier());
      done(nullptr, {}, false, c.error);
    };
    EXPECT_EQ(tree->rename(folder("Device only"), "Welcome.txt", folder("Device + Cloud"), "Welcome.txt", 0),
              c.expected);
    EXPECT_NE(error("Device only", "Welcome.txt").find("may still happen"), std::string::npos)
        << error("Device only", "Welcome.txt");
    tree->refresh();
    EXPECT_EQ(showing("Welcome.txt"), std::vector<std::string>{c.applied ? "Device + Cloud" : "Device only"});
  }
  // A refusal is an answer: nothing may still happen.
  extension->modify = [](const fp::Item&, fp::ItemFields, fp::ItemChangeCompletion done) {
    done(nullptr, {}, false, fp::Error::fileProvider(fp::errorCode::excludedFromSync, "Not now."));
  };
  EXPECT_EQ(tree->rename(folder("Device only"), "Welcome.txt", folder("Cloud only"), "Welcome.txt", 0), EPERM);
  EXPECT_EQ(error("Device only", "Welcome.txt"), "Not now.");
}

// The kernel holds both folders while a move waits, so a companion app
// that does not answer must not hold them for the bridge's whole deadline:
// the move answers after a short bound, a second one does not queue behind
// it, and the first one's late answer shows once the folders are listed.
TEST_F(VaultTreeMoves, AMoveTheCompanionAppHoldsAnswersAfterABoundAndItsLateAnswerShows) {
  Gate answer;
  extension->modify = [this, &answer](const fp::Item& proposed, fp::ItemFields, fp::ItemChangeCompletion done) {
    answer.await();
    keptIn(proposed.parentItemIdentifier());
    done(nullptr, {}, false, std::nullopt);
  };
  ASSERT_EQ(showing("Welcome.txt"), std::vector<std::string>{"Device only"});
  EXPECT_EQ(tree->rename(folder("Device only"), "Welcome.txt", folder("Device + Cloud"), "Welcome.txt", 0), EIO);
  EXPECT_NE(error("Device only", "Welcome.txt").find("may still happen"), std::string::npos)
      << error("Device only", "Welcome.txt");
  EXPECT_EQ(tree->rename(folder("Device only"), "Welcome.txt", folder("Cloud only"), "Welcome.txt", 0), EAGAIN);
  EXPECT_NE(error("Device only", "Welcome.txt").find("has not answered an earlier change"), std::string::npos)
      << error("Device only", "Welcome.txt");
  EXPECT_EQ(extension->modifications.load(), 1) << "the second move was asked while the first still waited";

  answer.open();
  EXPECT_TRUE(eventually([&] {
    tree->refresh();
    return showing("Welcome.txt") == std::vector<std::string>{"Device + Cloud"};
  }));
  EXPECT_EQ(error("Device + Cloud", "Welcome.txt"), "") << "the late move's success clears its sentence";
}

}  // namespace
}  // namespace ostrel::testing
