/*
 * Tests RecordText, a string type that holds text in place up to inlineCapacity bytes. Each sample
 * goes through copy, assignment, move and self-assignment and must come out byte for byte, with a
 * NUL after size() bytes. Further tests check byte-wise comparison against std::string, C strings
 * and string_view, and that a VaultFile built from such texts copies as an independent value.
 */
#include "extension/model/record_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "extension/model/vault_records.hpp"

namespace ostrel {
namespace {

// Lengths around the in-place limit, and texts JSON can carry that C
// strings cannot.
std::vector<std::string> samples() {
  // The two repeated-character samples sit exactly at and one past the in-place limit, so both
  // sides of that boundary are exercised.
  return {"",
          "device-and-cloud",
          std::string(RecordText::inlineCapacity, 'a'),
          std::string(RecordText::inlineCapacity + 1, 'b'),
          std::string(5000, 'c'),
          std::string("nul\0inside", 10),
          "Résumé 2024.pdf"};
}

TEST(RecordText, KeepsEveryTextWholeThroughCopiesAndMoves) {
  for (const std::string& sample : samples()) {
    SCOPED_TRACE(sample.size());
    RecordText text(sample);
    EXPECT_EQ(text.view(), sample);
    EXPECT_EQ(text.c_str()[text.size()], '\0');

    RecordText copy(text);
    // The target starts longer than the in-place room, so assignment must also work from long text
    // to shorter text.
    RecordText assigned("something else entirely, and longer than the in-place room");
    assigned = text;
    EXPECT_EQ(copy, sample);
    EXPECT_EQ(assigned, sample);
    EXPECT_NE(copy.data(), text.data()) << "copies share nothing";

    RecordText moved(std::move(copy));
    EXPECT_EQ(moved, sample);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from text is empty and usable
    copy = std::move(moved);
    EXPECT_EQ(copy, sample);
    copy = copy;  // NOLINT: self-assignment keeps the text
    EXPECT_EQ(copy, sample);
    EXPECT_EQ(std::string(copy), sample);
  }
}

TEST(RecordText, ComparesAndOrdersAsItsBytes) {
  RecordText a("apple"), b("banana");
  EXPECT_LT(a, b);
  EXPECT_EQ(a, std::string("apple"));
  EXPECT_EQ(a, "apple");
  // The explicit length of 6 includes the trailing NUL, so the sizes differ and the texts are
  // unequal.
  EXPECT_NE(a, std::string_view("apple\0", 6));
  EXPECT_EQ(a + "/" + std::string(b), "apple/banana");
}

TEST(RecordText, RecordsStayPlainValues) {
  // The 300-character filename exceeds the in-place room; changing the copy must leave the
  // original untouched.
  VaultFile original{"0F8E2C4A-1B2C-4D5E-8F90-ABCDEF012345", std::string(300, 'n'), 1, 2, "device-and-cloud", true,
                     "a/b"};
  VaultFile copy = original;
  copy.filename = "other";
  copy.folder.reset();
  EXPECT_EQ(original.filename, std::string(300, 'n'));
  EXPECT_EQ(original.folder, "a/b");
  EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace ostrel
