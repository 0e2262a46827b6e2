/*
 * Tests how a host call line is read. splitWords breaks the line into words with shell-like
 * quoting. parseCall turns the words into one of the call structs held in a variant, or throws
 * UsageError. Both throw UsageError on bad input. The helpers itemFieldBit and toHex are checked
 * alongside.
 */
#include <gtest/gtest.h>

#include "host/call/call.hpp"
#include "tests/support/case_name.hpp"

namespace ostrel::host::call {
namespace {

// Builds the word vector from string literals, so the cases stay short.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Words that parseCall must reject; name labels the case.
struct Misuse {
  std::string name{};
  std::vector<std::string> words{};
};

// Lets gtest print a failing case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const Misuse& c) { return out << c.name; }

class CallUsage : public ::testing::TestWithParam<Misuse> {};

// Every misuse must throw UsageError, not return a partial call.
TEST_P(CallUsage, IsAUsageError) { EXPECT_THROW(parseCall(GetParam().words), UsageError); }

// Missing or extra operands are rejected; item takes exactly one id. A changes anchor must be hex
// of even length: "abc" is odd and "zz" is not hex. --folder excludes --content-type. An option
// may not repeat, and --contents needs a value. modify needs --changed, and every comma-separated
// field must be known and non-empty, so a trailing comma fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallUsage,
    ::testing::Values(Misuse{"nothing", {}}, Misuse{"unknownOperation", words({"rename", "a"})},
                      Misuse{"itemWithoutId", words({"item"})}, Misuse{"itemWithTwoIds", words({"item", "a", "b"})},
                      Misuse{"listWithOption", words({"list", "cloud-only", "--folder"})},
                      Misuse{"changesWithoutAnchor", words({"changes", "cloud-only"})},
                      Misuse{"oddHexAnchor", words({"changes", "cloud-only", "abc"})},
                      Misuse{"nonHexAnchor", words({"changes", "cloud-only", "zz"})},
                      Misuse{"createWithoutName", words({"create", "device-only"})},
                      Misuse{"folderAndType", words({"create", "p", "n", "--folder", "--content-type", "text/plain"})},
                      Misuse{"contentsWithoutValue", words({"create", "p", "n", "--contents"})},
                      Misuse{"repeatedOption", words({"create", "p", "n", "--contents", "a", "--contents", "b"})},
                      Misuse{"unknownOption", words({"create", "p", "n", "--force"})},
                      Misuse{"modifyWithoutChanged", words({"modify", "f1", "p", "n"})},
                      Misuse{"unknownField", words({"modify", "f1", "p", "n", "--changed", "filename,colour"})},
                      Misuse{"emptyField", words({"modify", "f1", "p", "n", "--changed", "filename,"})}),
    [](const auto& param) { return param.param.name; });

// Options may come before, between or after the operands, as "--opt=value" or "--opt value". "--"
// ends the options, so "--odd name" becomes the filename. --folder sets the content type
// "inode/directory" and no contents. Without either option, the content type is left empty.
TEST(CallParse, CreateTakesOptionsInAnyOrderAndBothSpellings) {
  auto call = std::get<CreateCall>(parseCall(words({"create", "--contents=/tmp/x", "dir:cloud-only/a", "b.txt",
                                                    "--content-type", "text/plain"})));
  EXPECT_EQ(call.parent, "dir:cloud-only/a");
  EXPECT_EQ(call.filename, "b.txt");
  EXPECT_EQ(call.contentType, "text/plain");
  EXPECT_EQ(call.contents, std::filesystem::path("/tmp/x"));

  auto folder = std::get<CreateCall>(parseCall(words({"create", "device-only", "Notes", "--folder"})));
  EXPECT_EQ(folder.contentType, "inode/directory");
  EXPECT_FALSE(folder.contents);

  auto bare = std::get<CreateCall>(parseCall(words({"create", "device-only", "--", "--odd name"})));
  EXPECT_EQ(bare.filename, "--odd name");
  EXPECT_FALSE(bare.contentType);
}

// Each named field ORs in its bit, so parentItemIdentifier (bit 2) and filename (bit 1) give 6.
// typeAndCreator is bit 10, 1024.
TEST(CallParse, ModifyCollectsFieldBits) {
  auto call = std::get<ModifyCall>(
      parseCall(words({"modify", "f1", "cloud-only", "a.txt", "--changed", "parentItemIdentifier,filename"})));
  EXPECT_EQ(call.changedFields, (1u << 2) | (1u << 1));
  EXPECT_EQ(itemFieldBit("typeAndCreator"), 1u << 10);
}

// The anchor arrives as hex and is stored as bytes, and the input mixes upper- and lower-case
// digits. toHex writes two lower-case digits per byte. The length-3 string keeps its leading NUL,
// so bytes 0x00, 0xff and '/' give "00ff2f".
TEST(CallParse, ChangesDecodesTheAnchor) {
  auto call = std::get<ChangesCall>(parseCall(words({"changes", "root", "726F6f742f7632"})));
  EXPECT_EQ(call.anchor, "root/v2");
  EXPECT_EQ(toHex(std::string("\x00\xff/", 3)), "00ff2f");
}

// A raw line and the words splitWords must return for it.
struct Split {
  std::string line{};
  std::vector<std::string> words{};
};

class LineWords : public ::testing::TestWithParam<Split> {};

TEST_P(LineWords, SplitLikeAShell) { EXPECT_EQ(splitWords(GetParam().line), GetParam().words); }

// Runs of spaces collapse, and edge spaces drop. Quoted or escaped spaces stay inside a word.
// Adjacent quoted pieces join, so 'it''s "x"' gives its "x". "" is an empty word, while an empty
// line gives no words. caseName derives the test names from the line and index, since the lines
// hold spaces and quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineWords,
    ::testing::Values(Split{"  item   f1  ", {"item", "f1"}},
                      Split{R"(create device-only "My file.txt")", {"create", "device-only", "My file.txt"}},
                      Split{R"(create device-only 'it''s "x"')", {"create", "device-only", "its \"x\""}},
                      Split{R"(create device-only a\ b)", {"create", "device-only", "a b"}},
                      Split{R"(changes x "")", {"changes", "x", ""}}, Split{"", {}}),
    [](const auto& test) { return ::ostrel::testing::caseName(test.param.line, test.index); });

// An open double quote and a trailing backslash both leave a word unfinished, so each throws.
TEST(LineWords, UnclosedQuoteIsAUsageError) {
  EXPECT_THROW(splitWords("item \"f1"), UsageError);
  EXPECT_THROW(splitWords("item f1\\"), UsageError);
}

}  // namespace
}  // namespace ostrel::host::call
