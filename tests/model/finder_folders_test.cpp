/*
 * Tests FinderFolders, the helpers that build and read folder identifiers of the form
 * "dir:<residency>/<path>", derive parent identifiers, judge names and list immediate child
 * folders. parse yields a FolderRef only for a non-empty residency and a path of non-empty
 * segments, none of them "." or ".."; every other spelling gives nullopt. Identifiers built by
 * identifier must parse back to the same pair. childFolders and anchorDigest are checked with a
 * parameter table and fixed inputs.
 */
#include "extension/model/finder_folders.hpp"

#include <gtest/gtest.h>
#include "tests/support/case_name.hpp"

namespace ostrel {
namespace {

struct ParseCase {
  const char* identifier;
  std::optional<FolderRef> expected;
};

class FolderParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FolderParse, Parses) { EXPECT_EQ(FinderFolders::parse(GetParam().identifier), GetParam().expected); }

// "..." passes as an ordinary segment, while "." or ".." anywhere rejects the identifier. An empty
// segment from "//" or a trailing slash rejects it too, and the "dir:" prefix is matched
// case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderParse,
    ::testing::Values(ParseCase{"dir:device-only/a/b", FolderRef{"device-only", "a/b"}},
                      ParseCase{"dir:anything/a", FolderRef{"anything", "a"}},
                      ParseCase{"dir:cloud-only/...", FolderRef{"cloud-only", "..."}},
                      ParseCase{"dir:device-only", std::nullopt},
                      ParseCase{"dir:device-only/", std::nullopt},
                      ParseCase{"dir:/a", std::nullopt},
                      ParseCase{"dir:device-only//a", std::nullopt},
                      ParseCase{"dir:device-only/a/", std::nullopt},
                      ParseCase{"dir:device-only/./a", std::nullopt},
                      ParseCase{"dir:device-only/a/..", std::nullopt},
                      ParseCase{"Dir:device-only/a", std::nullopt},
                      ParseCase{"device-only", std::nullopt},
                      ParseCase{"", std::nullopt}),
    [](const auto& test) { return ::ostrel::testing::caseName(test.param.identifier, test.index); });

TEST(FolderIdentifiers, RoundTripThroughParse) {
  // The paths include a hidden segment and a space, and both must survive the round trip
  // unchanged.
  for (const char* path : {"a", "a/b", "Photos/2024", ".config/x y"}) {
    auto id = FinderFolders::identifier("device-and-cloud", path);
    EXPECT_EQ(FinderFolders::parse(id), (FolderRef{"device-and-cloud", path})) << id;
  }
}

TEST(FolderIdentifiers, Parents) {
  // A top-level folder's parent is the bare residency slug, not a "dir:" identifier.
  EXPECT_EQ(FinderFolders::parentIdentifier("cloud-only", "a"), "cloud-only");
  EXPECT_EQ(FinderFolders::parentIdentifier("cloud-only", "a/b/c"), "dir:cloud-only/a/b");
  // A file with no folder sits directly under the residency; one in "x/y" sits under that folder's
  // identifier.
  EXPECT_EQ(FinderFolders::fileParent("device-and-cloud", ""), "device-and-cloud");
  EXPECT_EQ(FinderFolders::fileParent("device-and-cloud", "x/y"), "dir:device-and-cloud/x/y");
  // An empty base path gives the name alone, without a leading slash.
  EXPECT_EQ(FinderFolders::join("", "n"), "n");
  EXPECT_EQ(FinderFolders::join("a/b", "n"), "a/b/n");
}

TEST(FolderNames, ValidAndHidden) {
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(FinderFolders::validName(bad)) << bad;
  for (const char* good : {"...", ".config", "x.", "with space"}) EXPECT_TRUE(FinderFolders::validName(good)) << good;
  EXPECT_TRUE(FinderFolders::isHidden(".config"));
  EXPECT_FALSE(FinderFolders::isHidden("x."));
  // A name is hidden only when it starts with a dot; the empty name is not hidden.
  EXPECT_FALSE(FinderFolders::isHidden(""));
}

struct ChildCase {
  const char* name;
  const char* parent;
  std::vector<std::string_view> paths;
  std::vector<std::string> expected;
};

class ChildFolders : public ::testing::TestWithParam<ChildCase> {};

TEST_P(ChildFolders, ListsImmediateSubFolders) {
  EXPECT_EQ(FinderFolders::childFolders(GetParam().parent, GetParam().paths), GetParam().expected);
}

// For parent "" the path "/d" still yields "d" and the empty path yields nothing. Under "a" the
// doubled slash in "a//z" gives "a/z", while "ab/x", "a" and "a/" are not children. Results are in
// byte order, so "B" sorts before "a". Equivalent spellings of one name count once, and the
// expected entry keeps the decomposed spelling.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildFolders,
    ::testing::Values(
        ChildCase{"emptyParent", "", {"a/b", "a", "c", "", "/d"}, {"a", "c", "d"}},
        ChildCase{"nested", "a", {"a/b/c", "a/b", "a", "ab/x", "a//z", "a/"}, {"a/b", "a/z"}},
        ChildCase{"noPaths", "a", {}, {}},
        ChildCase{"byteOrder", "", {"b", "B", "a", "b/x"}, {"B", "a", "b"}},
        ChildCase{"equivalentSpellingsAreOne", "", {"caf\u00E9", "cafe\u0301/x"}, {"cafe\u0301"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(AnchorDigest, IsSha256OfTheText) {
  auto empty = FinderFolders::anchorDigest("");
  EXPECT_EQ(platform::hexEncode(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The digest is a pure function of the text: equal input gives an equal digest, different input
  // a different one.
  EXPECT_EQ(FinderFolders::anchorDigest("x"), FinderFolders::anchorDigest("x"));
  EXPECT_NE(FinderFolders::anchorDigest("x"), FinderFolders::anchorDigest("y"));
}

}  // namespace
}  // namespace ostrel
