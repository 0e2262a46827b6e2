#include "host/desktop/bookmarks.hpp"

namespace ostrel::host::desktop {

namespace fs = std::filesystem;

namespace {

// Characters that stay as they are in the path of a file URI, as GLib's
// file-name-to-URI conversion leaves them.
bool plain(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool names(std::string_view line, const fs::path& folder) {
  // Only the URI is compared, not the label after the first space, so a bookmark the user renamed
  // still matches.
  std::string_view uri = line.substr(0, line.find(' '));
  while (!uri.empty() && (uri.back() == '\n' || uri.back() == '\r')) uri.remove_suffix(1);
  auto named = folderOfUri(uri);
  return named && withoutTrailingSlash(named->string()) == withoutTrailingSlash(folder.string());
}

}  // namespace

std::string fileUri(const fs::path& folder) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : folder.string()) {
    if (plain(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // Example: a space (0x20) becomes "%20" and the byte 0xE9 becomes "%E9".
      uri += digits[c >> 4];
      uri += digits[c & 0xF];
    }
  }
  return uri;
}

std::optional<fs::path> folderOfUri(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (!uri.starts_with(scheme)) return std::nullopt;
  uri.remove_prefix(scheme.size());
  // Nine characters are removed so the slash after "localhost" stays, and the check below sees an
  // absolute path.
  if (uri.starts_with("localhost/")) uri.remove_prefix(9);
  if (!uri.starts_with('/')) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // A "%" not followed by two hex digits is kept as a literal character.
    if (uri[i] == '%' && i + 2 < uri.size() && hexValue(uri[i + 1]) >= 0 && hexValue(uri[i + 2]) >= 0) {
      path += static_cast<char>(hexValue(uri[i + 1]) * 16 + hexValue(uri[i + 2]));
      i += 2;
    } else {
      path += uri[i];
    }
  }
  return fs::path(path);
}

std::string withGtkBookmark(std::string_view text, const fs::path& folder, std::string_view label) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    // When the folder is already present, the text comes back unchanged, so the caller sees no
    // change and writes nothing.
    if (names(text.substr(start, end - start), folder)) return std::string(text);
    start = end;
  }
  std::string result(text);
  // A last line without a newline gets one, so the new bookmark starts a line of its own.
  if (!result.empty() && result.back() != '\n') result += '\n';
  result += fileUri(folder);
  if (!label.empty() && label != folder.filename().string()) {
    result += ' ';
    result += label;
  }
  result += '\n';
  return result;
}

std::string withoutGtkBookmark(std::string_view text, const fs::path& folder) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    if (!names(line, folder)) result += line;
    start = end;
  }
  return result;
}

}  // namespace ostrel::host::desktop
