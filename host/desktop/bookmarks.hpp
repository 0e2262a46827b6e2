#pragma once

// The file managers' sidebars: a registered domain's folder is added to the
// user's GTK bookmarks and, where the user has one, the KDE places file, and
// taken out again when the domain is removed. Every other entry, and every
// byte of a file that needs no change, stays as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::host::desktop {

// file:///… with the bytes a file manager would escape escaped.
std::string fileUri(const std::filesystem::path& folder);
// The folder a file:// URI names, or nothing for another kind of URI.
std::optional<std::filesystem::path> folderOfUri(std::string_view uri);

// The GTK bookmarks file: one "URI[ label]" a line. The label is written
// only when it differs from the folder's own name.
std::string withGtkBookmark(std::string_view text, const std::filesystem::path& folder, std::string_view label);
std::string withoutGtkBookmark(std::string_view text, const std::filesystem::path& folder);

// The KDE places file (XBEL). Nothing when the text is not XBEL we can
// read: the file is then left alone.
std::optional<std::string> withPlace(std::string_view xbel, const std::filesystem::path& folder,
                                     std::string_view label);
std::optional<std::string> withoutPlace(std::string_view xbel, const std::filesystem::path& folder);

struct BookmarkFiles {
  std::filesystem::path gtk{};        // created when missing
  std::filesystem::path kdePlaces{};  // edited only when present
};

// ${XDG_CONFIG_HOME:-~/.config}/gtk-3.0/bookmarks and
// ${XDG_DATA_HOME:-~/.local/share}/user-places.xbel
BookmarkFiles userBookmarkFiles();

// Each file is replaced atomically (through a symbolic link to its target)
// and only when its text changes. Failures are logged, never thrown: a
// sidebar entry is not worth a failed registration.
void addBookmark(const BookmarkFiles& files, const std::filesystem::path& folder, const std::string& label);
void removeBookmark(const BookmarkFiles& files, const std::filesystem::path& folder);

}  // namespace ostrel::host::desktop
