// Names the vault can never take, and names as the log shows them.

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "host/vault/safe_name.hpp"

namespace ostrel::host {
namespace {

TEST(SafeName, RefusesWhatTheVaultCanNeverTake) {
  struct Case {
    std::string name;
    int expected;
  };
  // The limit is 255 bytes, so 255 ASCII bytes pass and 256 give ENAMETOOLONG. Byte sequences that
  // are not valid UTF-8 give EILSEQ. Control characters, C1 controls, line and paragraph
  // separators, and bidi overrides and isolates give EINVAL, while other format characters and
  // right-to-left letters pass. Empty, ".", ".." and a slash give EINVAL.
  const Case cases[] = {
      {"report.txt", 0},
      {std::string(255, 'a'), 0},
      {"\u00C9t\u00E9 \U0001F600.txt", 0},
      {".hidden", 0},  // the extension refuses hidden names, with its own sentence
      {std::string(256, 'a'), ENAMETOOLONG},
      {std::string(85, '\xE2'), EILSEQ},
      {"a\xC0" "b", EILSEQ},
      {"\xED\xA0\x80", EILSEQ},  // a surrogate
      {"line\nbreak", EINVAL},
      {"carriage\rreturn", EINVAL},
      {"tab\there", EINVAL},
      {"bell\x07", EINVAL},
      {"delete\x7F", EINVAL},
      {std::string("nul\0inside", 10), EINVAL},
      {"next\u0085line", EINVAL},   // C1 controls
      {"c1\u0080", EINVAL},
      {"c1\u009F", EINVAL},
      {"line\u2028sep", EINVAL},
      {"para\u2029sep", EINVAL},
      {"invoice\u202Efdp.exe", EINVAL},  // shows as "invoiceexe.pdf"
      {"embed\u202A", EINVAL},
      {"isolate\u2066x\u2069", EINVAL},
      {"\u00A0nbsp\u00A9", 0},     // just past the C1 range
      {"\u05E9\u05DC\u05D5\u05DD.txt", 0},  // a right-to-left script needs no override
      {"zw\u200Dj \u200Fmark \u2027 \u202F \u206A", 0},
      {"", EINVAL},
      {".", EINVAL},
      {"..", EINVAL},
      {"a/b", EINVAL},
  };
  // loggedName keeps a failing case readable even when the name holds control characters.
  for (const auto& c : cases) EXPECT_EQ(nameRefusal(c.name), c.expected) << loggedName(c.name);
}

TEST(SafeName, KnowsTheTrashFoldersFileManagersMake) {
  for (const char* name : {".Trash", ".Trash-0", ".Trash-1000"}) EXPECT_TRUE(isTrashFolderName(name)) << name;
  // Only ".Trash" itself, or ".Trash-" followed by one or more digits, matches, case-sensitively
  // and from the first character.
  for (const char* name : {"Trash", ".Trash-", ".Trash-1000x", ".Trashes", ".trash-0", "a.Trash-0"}) {
    EXPECT_FALSE(isTrashFolderName(name)) << name;
  }
}

TEST(SafeName, LogsNamesOnOneReadableLine) {
  EXPECT_EQ(loggedName("plain \u00E9t\u00E9.txt"), "plain \u00E9t\u00E9.txt");
  EXPECT_EQ(loggedName("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(loggedName("esc\x1b[31m"), "esc\\x1b[31m");
  EXPECT_EQ(loggedName("bad\xC0tail"), "bad\\xc0tail");
  EXPECT_EQ(loggedName("cut\xE2\x82"), "cut\\xe2\\x82");
  EXPECT_EQ(loggedName("back\\slash"), "back\\\\slash");
  EXPECT_EQ(loggedName(std::string("nul\0", 4)), "nul\\x00");
  EXPECT_EQ(loggedName("fake\u202Etxt.exe"), "fake\\u202etxt.exe");
  EXPECT_EQ(loggedName("a\u2028b\u0085c"), "a\\u2028b\\u0085c");
}

}  // namespace
}  // namespace ostrel::host
