/*
 * Keeps downloaded contents in files named by the hex of the identifier and the hex of the content
 * version joined by '-', so any identifier makes a file name and entries() can decode both back.
 * adopt brings a download in by rename, or across file systems by a copy into a temporary part
 * file that is then renamed, and then deletes the identifier's other versions. relabel renames one
 * version's file to another's.
 */
#include "host/serve/content_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/files.hpp"
#include "platform/uuid.hpp"

namespace ostrel::host {

namespace fs = std::filesystem;

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Each byte becomes two lowercase digits (0x2F gives "2f"), so names hold no '-' or '.', which the
// split in entries() and the cleanup in adopt rely on.
std::string hex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(hexDigits[c >> 4]);
    out.push_back(hexDigits[c & 0xF]);
  }
  return out;
}

// Accepts only lowercase pairs; an odd length or any other character gives nullopt, and entries()
// then skips the file.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Copies across file systems into a private file beside the target, so the
// final step is still a rename.
void copyInto(const fs::path& from, const fs::path& target) {
  fs::path part = target;
  // The random suffix contains '.', so adopt's cleanup never deletes a copy still being written.
  part += ".part-" + platform::randomUuid();
  // The download lies where other programs may write; never wait on what
  // stands there.
  int in = platform::openRegularFile(from).release();
  // O_EXCL makes the part a new file of our own, 0600, never one already there.
  int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // errno is kept across close, which may change it, so the create's cause is the one thrown.
    int saved = errno;
    ::close(in);
    errno = saved;
    throwErrno("create " + part.string());
  }
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A write may take less than asked; this loop goes on until the whole chunk is out, retrying
    // on EINTR.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) { ok = false; break; }
      done += put;
    }
    if (!ok) break;
  }
  // The first failure's errno is kept; a failing close of the part counts only when nothing failed
  // before it.
  int saved = errno;
  ::close(in);
  if (::close(out) != 0 && ok) { ok = false; saved = errno; }
  // The rename comes only after a successful close, so the target never holds a partial copy.
  if (ok && ::rename(part.c_str(), target.c_str()) != 0) { ok = false; saved = errno; }
  if (!ok) {
    ::unlink(part.c_str());
    errno = saved;
    throwErrno("copy into the content cache");
  }
}

}  // namespace

ContentCache::ContentCache(fs::path folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::owner_all);
}

fs::path ContentCache::pathFor(const std::string& identifier, const std::string& contentVersion) const {
  return folder_ / (hex(identifier) + "-" + hex(contentVersion));
}

int ContentCache::open(const std::string& identifier, const std::string& contentVersion) const {
  return ::open(pathFor(identifier, contentVersion).c_str(), O_RDONLY | O_CLOEXEC);
}

bool ContentCache::contains(const std::string& identifier, const std::string& contentVersion) const {
  struct stat st {};
  return ::stat(pathFor(identifier, contentVersion).c_str(), &st) == 0;
}

fs::path ContentCache::adopt(const std::string& identifier, const std::string& contentVersion,
                             const fs::path& downloaded) {
  fs::path target = pathFor(identifier, contentVersion);
  ::chmod(downloaded.c_str(), 0600);
  if (::rename(downloaded.c_str(), target.c_str()) != 0) {
    // EXDEV means another file system and falls back to copying; any other failure deletes the
    // download and throws, so the download is gone either way.
    if (errno != EXDEV) {
      int saved = errno;
      ::unlink(downloaded.c_str());
      errno = saved;
      throwErrno("move into the content cache");
    }
    try {
      copyInto(downloaded, target);
    } catch (...) {
      ::unlink(downloaded.c_str());
      throw;
    }
    ::unlink(downloaded.c_str());
  }

  // Hex names contain no '-', so this prefix matches only files of this identifier, never one
  // whose hex merely starts the same.
  const std::string prefix = hex(identifier) + "-";
  const std::string keep = target.filename().string();
  std::error_code ignored;
  // A folder that cannot be read yields no entries, so cleanup is skipped without an error.
  for (const auto& entry : fs::directory_iterator(folder_, ignored)) {
    std::string name = entry.path().filename().string();
    if (name != keep && name.starts_with(prefix) && name.find('.') == std::string::npos) {
      fs::remove(entry.path(), ignored);
    }
  }
  return target;
}

bool ContentCache::relabel(const std::string& identifier, const std::string& from, const std::string& to) {
  // rename replaces a copy already kept under `to`; false when there is no `from` copy or the
  // rename fails.
  return ::rename(pathFor(identifier, from).c_str(), pathFor(identifier, to).c_str()) == 0;
}

std::vector<ContentCache::Entry> ContentCache::entries() const {
  std::vector<Entry> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder_, ignored)) {
    std::string name = entry.path().filename().string();
    // The first '-' separates the two hex parts; names without one, such as stray files, are
    // skipped.
    auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    auto id = unhex(std::string_view(name).substr(0, dash));
    auto version = unhex(std::string_view(name).substr(dash + 1));
    if (!id || !version) continue;
    found.push_back(Entry{.identifier = *id, .contentVersion = *version, .path = entry.path()});
  }
  return found;
}

}  // namespace ostrel::host
