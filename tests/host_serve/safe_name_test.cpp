// Names the vault can never take, and names as the log shows them.

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "host/serve/safe_name.hpp"

namespace ostrel::host {
namespace {

// Each case pairs a name with the errno nameRefusal gives it, 0 meaning accepted. Eighty-five lone
// lead bytes are well under the 255-byte limit, so that case fails as broken UTF-8 and not for its
// length.
TEST(SafeName, RefusesWhatTheVaultCanNeverTake) {
  struct Case {
    std::string name;
    int expected;
  };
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
      {"", EINVAL},
      {".", EINVAL},
      {"..", EINVAL},
      {"a/b", EINVAL},
  };
  // Failures print the name through loggedName, so a control byte in a refused name shows as an
  // escape and not as raw output.
  for (const auto& c : cases) EXPECT_EQ(nameRefusal(c.name), c.expected) << loggedName(c.name);
}

// loggedName keeps valid UTF-8 as it is. It writes newline, return and tab as backslash letters,
// and other control bytes, bytes of broken UTF-8 and a truncated sequence as lowercase \xNN. It
// doubles a real backslash, so an escape it writes cannot be mistaken for one that was in the
// name.
TEST(SafeName, LogsNamesOnOneReadableLine) {
  EXPECT_EQ(loggedName("plain \u00E9t\u00E9.txt"), "plain \u00E9t\u00E9.txt");
  EXPECT_EQ(loggedName("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(loggedName("esc\x1b[31m"), "esc\\x1b[31m");
  EXPECT_EQ(loggedName("bad\xC0tail"), "bad\\xc0tail");
  EXPECT_EQ(loggedName("cut\xE2\x82"), "cut\\xe2\\x82");
  EXPECT_EQ(loggedName("back\\slash"), "back\\\\slash");
  EXPECT_EQ(loggedName(std::string("nul\0", 4)), "nul\\x00");
}

}  // namespace
}  // namespace ostrel::host
