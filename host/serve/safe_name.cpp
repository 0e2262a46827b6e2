/*
 * Checks file names before the tree uses them and escapes them for logs. usableName rejects only
 * what a path component cannot hold; nameRefusal adds length, UTF-8 and control-character rules,
 * each mapped to its errno; loggedName keeps valid UTF-8 and printable bytes, writing backslashes,
 * control bytes and stray bytes as escapes.
 */
#include "host/serve/safe_name.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/text.hpp"

namespace ostrel::host {
namespace {

// The longest name the file systems the vault lives on accept.
constexpr std::size_t maxNameBytes = 255;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Length of the UTF-8 sequence starting at `i`, or 0 when none starts there.
std::size_t sequenceAt(std::string_view text, std::size_t i) {
  auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
  // continuation byte or any other lead gives 0.
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                       : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  // The slice must also pass the platform check, so a good lead followed by bad bytes still gives
  // 0.
  return platform::isValidUtf8(text.substr(i, length)) ? length : 0;
}

}  // namespace

bool usableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

int nameRefusal(std::string_view name) {
  if (!usableName(name)) return EINVAL;
  // Counted in bytes, not characters: 85 characters of three bytes each already reach 255.
  if (name.size() > maxNameBytes) return ENAMETOOLONG;
  if (!platform::isValidUtf8(name)) return EILSEQ;
  for (unsigned char c : name) {
    if (isControl(c)) return EINVAL;  // NUL among them
  }
  return 0;
}

std::string loggedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (isControl(c)) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          char hex[5];
          // Five bytes hold the backslash, the x, two hex digits and the terminator; byte 0x01
          // becomes \x01.
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
      }
      ++i;
      continue;
    }
    std::size_t length = sequenceAt(name, i);
    if (length == 0) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      ++i;
      continue;
    }
    out.append(name.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace ostrel::host
