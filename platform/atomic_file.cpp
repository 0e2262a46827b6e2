/*
 * Writes a file by filling a hidden temporary beside the target, optionally syncing it, and
 * renaming it over the target. Any failure before the rename removes the temporary and rethrows as
 * std::system_error carrying errno and the path.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace ostrel::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path);
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, AtomicWrite how) {
  const std::filesystem::path folder = target.parent_path();
  // Hidden, and unique, so that writers of one target never share it.
  std::string temporary = folder.string();
  temporary += "/.";
  temporary += target.filename().string();
  // mkostemp replaces the six X characters with a unique suffix in place, which is why the
  // template is built in a mutable string; for "/a/b.json" it is "/a/.b.json.XXXXXX".
  temporary += ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) fail("cannot create", temporary);
  try {
    if (::fchmod(fd.get(), how.mode) != 0) fail("cannot set the mode of", temporary);
    while (!bytes.empty()) {
      ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("cannot write", temporary);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (how.durable && ::fsync(fd.get()) != 0) fail("cannot sync", temporary);
    fd = UniqueFd();
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail("cannot replace", target.string());
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Past the rename nothing throws: a failure to open or sync the folder is ignored, since the
  // target already holds the new bytes.
  if (how.durable) {
    // The rename is durable only once the folder itself is synced.
    if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  }
}

}  // namespace ostrel::platform
