#include "host/vault/safe_name.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/text.hpp"

namespace ostrel::host {
namespace {

// The longest name the file systems the vault lives on accept.
constexpr std::size_t maxNameBytes = 255;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The scalar value of a valid UTF-8 sequence.
char32_t scalarOf(std::string_view sequence) {
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Characters beyond ASCII that change how the text around them reads: C1
// controls, line and paragraph separators (a log line or a listing splits
// there), and the bidirectional embeddings, overrides and isolates that make
// "gpj.exe" show as "exe.jpg". Marks and joiners that scripts need stay.
bool isDangerousFormat(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Length of the UTF-8 sequence starting at `i`, or 0 when none starts there.
std::size_t sequenceAt(std::string_view text, std::size_t i) {
  auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                       : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  return platform::isValidUtf8(text.substr(i, length)) ? length : 0;
}

}  // namespace

bool usableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

int nameRefusal(std::string_view name) {
  if (!usableName(name)) return EINVAL;
  if (name.size() > maxNameBytes) return ENAMETOOLONG;
  if (!platform::isValidUtf8(name)) return EILSEQ;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t length = sequenceAt(name, i);
    char32_t c = scalarOf(name.substr(i, length));
    // NUL is among the controls
    if ((c < 0x80 && isControl(static_cast<unsigned char>(c))) || isDangerousFormat(c)) return EINVAL;
    i += length;
  }
  return 0;
}

bool isTrashFolderName(std::string_view name) {
  if (name == ".Trash") return true;
  constexpr std::string_view prefix = ".Trash-";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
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
    if (char32_t scalar = scalarOf(name.substr(i, length)); isDangerousFormat(scalar)) {
      char escaped[9];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(scalar));
      out += escaped;
    } else {
      out.append(name.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace ostrel::host
