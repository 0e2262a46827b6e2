// A file manager's trash folder, refused at the top or in a residency
// folder, is no error of the user's: it does not become the domain's last.

#include <cerrno>

#include <gtest/gtest.h>

#include "host/drops/refusal_sentences.hpp"

namespace ostrel::host {
namespace {

TEST(RefusalSentences, ATrashFolderIsRefusedWithoutBecomingTheLastError) {
  RefusalSentences refusals;
  EXPECT_EQ(refusals.refuse(EACCES, "root", ".Trash-0", Refusal::topLevel), EACCES);
  refusals.keep("device-only", ".Trash-1000", "Hidden names can\u2019t be added.");
  EXPECT_EQ(refusals.last(), std::nullopt);

  refusals.refuse(EACCES, "root", "notes.txt", Refusal::topLevel);
  refusals.keep("device-only", ".Trash", "Hidden names can\u2019t be added.");
  ASSERT_TRUE(refusals.last());
  EXPECT_EQ(refusals.last()->name, "notes.txt");
}

}  // namespace
}  // namespace ostrel::host
