/*
 * Tests the desktop bookmark helpers: string transforms for the GTK bookmarks file and the KDE
 * places XBEL text, file URI escaping, and addBookmark/removeBookmark, which apply them to real
 * files. The string tests check that adding twice equals adding once, that removing restores the
 * input, and that no other line or entry changes. The file tests work in a per-process temp
 * directory and check file creation, editing through a symlink, keeping the file's mode, and
 * leaving a FIFO untouched.
 */
#include "host/desktop/bookmarks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace ostrel::host::desktop {
namespace {

namespace fs = std::filesystem;

const fs::path folder = "/home/ana/CloudStorage/Ostrel";

// Lines a file manager wrote, in the forms found in the wild: with and
// without labels, other schemes, a last line without its line feed.
const std::string gtkFile =
    "file:///home/ana/Music\n"
    "file:///home/ana/My%20Projects Projects\n"
    "sftp://server/srv/share Server\n"
    "file:///home/ana/Downloads";

// `name` becomes the test's suffix through the lambda given at instantiation. `before` is the
// input and `after` the expected text.
struct GtkCase {
  std::string name;
  std::string before;
  std::string after;
};

class GtkAddTest : public ::testing::TestWithParam<GtkCase> {};

TEST_P(GtkAddTest, AddsTheFolderOnceAndTouchesNoOtherLine) {
  // A label equal to the folder's last name is not written, so "Ostrel" yields a bare URI line.
  EXPECT_EQ(withGtkBookmark(GetParam().before, folder, "Ostrel"), GetParam().after);
  // Adding again changes nothing.
  EXPECT_EQ(withGtkBookmark(GetParam().after, folder, "Ostrel"), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GtkAddTest,
    ::testing::Values(
        GtkCase{"Empty", "", "file:///home/ana/CloudStorage/Ostrel\n"},
        GtkCase{"AfterALastLineWithoutLineFeed", gtkFile, gtkFile + "\nfile:///home/ana/CloudStorage/Ostrel\n"},
        GtkCase{"PresentWithALabelOfTheUsers", "file:///home/ana/CloudStorage/Ostrel Vault\n",
                "file:///home/ana/CloudStorage/Ostrel Vault\n"},
        GtkCase{"PresentEscapedDifferently", "file:///home/ana/CloudStorage/%4Fstrel/\n",
                "file:///home/ana/CloudStorage/%4Fstrel/\n"}),
    [](const auto& param) { return param.param.name; });

TEST(GtkBookmarksTest, RemovesOnlyTheFoldersLines) {
  // Adding ends gtkFile's unterminated last line with a line feed. Removing keeps that line feed,
  // hence gtkFile + "\n".
  const std::string with = withGtkBookmark(gtkFile, folder, "Ostrel");
  EXPECT_EQ(withoutGtkBookmark(with, folder), gtkFile + "\n");
  // With nothing to remove, the text comes back unchanged, still without its final line feed.
  EXPECT_EQ(withoutGtkBookmark(gtkFile, folder), gtkFile);
  // A labelled line ending in CRLF is removed along with both of its line-ending bytes.
  EXPECT_EQ(withoutGtkBookmark("file:///home/ana/CloudStorage/Ostrel Mine\r\nfile:///x\n", folder), "file:///x\n");
  // A folder whose name only begins the same is another folder.
  EXPECT_EQ(withoutGtkBookmark("file:///home/ana/CloudStorage/Ostrel2\n", folder),
            "file:///home/ana/CloudStorage/Ostrel2\n");
}

TEST(GtkBookmarksTest, EscapesWhatAFileManagerEscapesAndLabelsOnlyWhatNeedsIt) {
  const fs::path odd = "/home/ana/Cloud Storage/Ostr\u00e9l 100%";
  // A space becomes %20, é becomes its UTF-8 bytes %C3%A9, and a literal % becomes %25.
  // folderOfUri reverses all three.
  EXPECT_EQ(fileUri(odd), "file:///home/ana/Cloud%20Storage/Ostr%C3%A9l%20100%25");
  EXPECT_EQ(folderOfUri(fileUri(odd)), odd);
  // "Work" differs from the last name "Ostrel", so it follows the URI after one space.
  EXPECT_EQ(withGtkBookmark("", "/mnt/x/Ostrel", "Work"), "file:///mnt/x/Ostrel Work\n");
  // A scheme other than file gives an empty result.
  EXPECT_FALSE(folderOfUri("sftp://server/x"));
}

// As KDE writes it.
const std::string placesFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE xbel>
<xbel xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks" xmlns:kdepriv="http://www.kde.org/kdepriv" xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
 <info>
  <metadata owner="http://www.kde.org">
   <GroupState-Places-IsHidden>false</GroupState-Places-IsHidden>
  </metadata>
 </info>
 <bookmark href="file:///home/ana">
  <title>Home</title>
  <info>
   <metadata owner="http://freedesktop.org">
    <bookmark:icon name="user-home"/>
   </metadata>
   <metadata owner="http://www.kde.org">
    <ID>1700000000/0</ID>
    <isSystemItem>true</isSystemItem>
   </metadata>
  </info>
 </bookmark>
 <bookmark href="remote:/">
  <title>Network &amp; more</title>
 </bookmark>
</xbel>
)";

TEST(KdePlacesTest, AddsOnePlaceAndRemovingItGivesBackTheFileByteForByte) {
  auto with = withPlace(placesFile, folder, "Ostrel");
  ASSERT_TRUE(with);
  EXPECT_NE(with->find("<bookmark href=\"file:///home/ana/CloudStorage/Ostrel\">\n  <title>Ostrel</title>"),
            std::string::npos);
  EXPECT_NE(with->find("<bookmark:icon name=\"folder-remote\"/>"), std::string::npos);
  // The new place's position is after the last existing bookmark, shown by "remote:/" being found
  // earlier.
  EXPECT_LT(with->find("remote:/"), with->find("CloudStorage"));  // after the user's entries

  // Adding to text that already has the place returns that text unchanged.
  EXPECT_EQ(withPlace(*with, folder, "Ostrel"), with);
  EXPECT_EQ(withoutPlace(*with, folder), placesFile);
  // Removing a place that is absent returns the input, not an empty result.
  EXPECT_EQ(withoutPlace(placesFile, folder), placesFile);
}

TEST(KdePlacesTest, AFileThatIsNotXbelIsLeftAlone) {
  // The truncated xbel, a different root element and empty text all make both functions return
  // empty.
  for (const std::string& text : {std::string("<xbel><bookmark>"), std::string("<html/>"), std::string("")}) {
    EXPECT_FALSE(withPlace(text, folder, "Ostrel")) << text;
    EXPECT_FALSE(withoutPlace(text, folder)) << text;
  }
}

class BookmarkFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps concurrent test processes apart. remove_all clears anything a
    // killed earlier run left.
    dir_ = fs::temp_directory_path() / ("ostrel-bookmarks-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The GTK path sits two directories deep, so addBookmark has to create its parents.
    files_ = BookmarkFiles{.gtk = dir_ / "config" / "gtk-3.0" / "bookmarks", .kdePlaces = dir_ / "user-places.xbel"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

  fs::path dir_;
  BookmarkFiles files_;
};

TEST_F(BookmarkFilesTest, AMissingGtkFileIsMadeAndAMissingPlacesFileIsNot) {
  addBookmark(files_, folder, "Ostrel");
  EXPECT_EQ(read(files_.gtk), "file:///home/ana/CloudStorage/Ostrel\n");
  // The directory that addBookmark creates gets owner-only access (0700).
  EXPECT_EQ(fs::status(files_.gtk.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(files_.kdePlaces));

  removeBookmark(files_, folder);
  // Removing the only line leaves an empty file rather than deleting it.
  EXPECT_EQ(read(files_.gtk), "");
  EXPECT_FALSE(fs::exists(files_.kdePlaces));
}

TEST_F(BookmarkFilesTest, EditsThroughALinkAndKeepsTheFilesMode) {
  fs::create_directories(files_.gtk.parent_path());
  write(dir_ / "dotfiles-bookmarks", gtkFile);
  ::chmod((dir_ / "dotfiles-bookmarks").c_str(), 0600);
  // The GTK path is a symlink to a 0600 file elsewhere, and the edit must reach that target.
  fs::create_symlink(dir_ / "dotfiles-bookmarks", files_.gtk);
  write(files_.kdePlaces, placesFile);

  addBookmark(files_, folder, "Ostrel");
  EXPECT_TRUE(fs::is_symlink(files_.gtk));
  EXPECT_EQ(read(dir_ / "dotfiles-bookmarks"), gtkFile + "\nfile:///home/ana/CloudStorage/Ostrel\n");
  EXPECT_EQ(fs::status(dir_ / "dotfiles-bookmarks").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(read(files_.kdePlaces).find("CloudStorage/Ostrel"), std::string::npos);

  removeBookmark(files_, folder);
  EXPECT_EQ(read(dir_ / "dotfiles-bookmarks"), gtkFile + "\n");
  EXPECT_EQ(read(files_.kdePlaces), placesFile);
  // Nothing left behind beside them.
  std::size_t entries = 0;
  // Only the symlink remains in the GTK folder, so no temporary or backup file is left after the
  // edits.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(files_.gtk.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Another program may put anything there; a FIFO without a writer would
// block a plain read for good.
TEST_F(BookmarkFilesTest, AFifoWhereTheGtkFileBelongsIsLeftAloneAndBlocksNothing) {
  fs::create_directories(files_.gtk.parent_path());
  // A FIFO with no writer sits where the GTK file belongs.
  ASSERT_EQ(::mkfifo(files_.gtk.c_str(), 0600), 0);
  write(files_.kdePlaces, placesFile);

  addBookmark(files_, folder, "Ostrel");
  // The test only reaches this line if addBookmark did not block on the FIFO. The places file is
  // still updated.
  EXPECT_TRUE(fs::is_fifo(files_.gtk));
  EXPECT_NE(read(files_.kdePlaces).find("CloudStorage/Ostrel"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::host::desktop
