#include "host/desktop/bookmarks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "platform/app_group.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/xdg.hpp"

namespace ostrel::host::desktop {

namespace fs = std::filesystem;

namespace {

// Bookmark files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t maxBookmarkFile = 16 << 20;

std::optional<std::string> readText(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  // Another program's file: a FIFO put there must not hang the host.
  return platform::readWholeFile(file, maxBookmarkFile);
}

// Written beside the file and renamed over it, so a file manager reading
// it sees the old text or the new. A symbolic link (a dotfiles checkout)
// stays a link: its target is what gets replaced.
void replaceText(const fs::path& file, const std::string& text) {
  fs::path target = file;
  std::error_code ec;
  if (fs::is_symlink(file, ec)) {
    target = fs::canonical(file, ec);
    if (ec) throw std::system_error(ec, file.string() + " links to nothing");
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  platform::writeFileAtomically(target, text, {.mode = mode, .durable = true});
}

void edit(const fs::path& file, bool create, const std::function<std::optional<std::string>(const std::string&)>& change,
          const char* done) {
  if (file.empty()) return;
  try {
    auto text = readText(file);
    if (!text && !create) return;
    auto changed = change(text.value_or(std::string()));
    if (!changed) {
      platform::providerLog().error("{} is not a file that can be read; it was left as it is", file.string());
      return;
    }
    if (text && *changed == *text) return;
    if (!text) {
      // Private, as the toolkit makes its own configuration folder; one
      // that exists already keeps its mode.
      if (fs::create_directories(file.parent_path())) ::chmod(file.parent_path().c_str(), 0700);
    }
    replaceText(file, *changed);
    platform::providerLog().info("{} {}", done, file.string());
  } catch (const std::exception& error) {
    platform::providerLog().error("cannot update {}: {}", file.string(), error.what());
  }
}

}  // namespace

BookmarkFiles userBookmarkFiles() {
  return BookmarkFiles{.gtk = platform::xdgFolder(platform::XdgFolder::config) / "gtk-3.0" / "bookmarks",
                       .kdePlaces = platform::xdgFolder(platform::XdgFolder::data) / "user-places.xbel"};
}

void addBookmark(const BookmarkFiles& files, const fs::path& folder, const std::string& label) {
  edit(files.gtk, true, [&](const std::string& text) { return withGtkBookmark(text, folder, label); },
       "added a bookmark to");
  edit(files.kdePlaces, false, [&](const std::string& text) { return withPlace(text, folder, label); },
       "added a place to");
}

void removeBookmark(const BookmarkFiles& files, const fs::path& folder) {
  edit(files.gtk, false, [&](const std::string& text) { return withoutGtkBookmark(text, folder); },
       "removed a bookmark from");
  edit(files.kdePlaces, false, [&](const std::string& text) { return withoutPlace(text, folder); },
       "removed a place from");
}

}  // namespace ostrel::host::desktop
