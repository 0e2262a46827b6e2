#pragma once

#include <ctime>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/fileprovider/item.hpp"

namespace ostrel::host {

// Modification times the user gave vault files (a dropped file's, kept
// through its upload, or one set on the file later). The vault cannot take
// them, so the host keeps them, on disk beside the domain's pending area,
// and shows them until the vault changes the file: a copy tool that
// compares times then finds the file it copied unchanged.
class KeptTimes {
 public:
  // Loads what `file` holds; an empty path keeps the times in memory only.
  // A file that cannot be read is logged and left for the next save.
  explicit KeptTimes(std::filesystem::path file);

  // `vaultModifiedAt` is the vault's own time of the file as it is now.
  void keep(const std::string& identifier, const timespec& time, double vaultModifiedAt);
  // For the vault item a file the user gave `time` has become.
  void keep(const platform::fileprovider::ItemPtr& item, const timespec& time);
  // The kept time, unless the vault's time has moved past the one it had
  // when the time was kept.
  std::optional<timespec> shown(const std::string& identifier, double vaultModifiedAt) const;

 private:
  struct Kept {
    timespec time{};
    double vaultModifiedAt = 0;
  };

  void load();
  // Writes the newest state with no lock held across the disk; a caller that
  // finds a save under way leaves its change to that one.
  void save();

  const std::filesystem::path file_;
  std::atomic<bool> any_{false};  // lets the stat of every listed file skip the lock

  // Never held across disk I/O.
  mutable std::mutex mutex_;
  // A time the vault has overtaken is dropped when it is next asked for,
  // and from the file at the next save.
  mutable std::unordered_map<std::string, Kept> kept_;  // by identifier; guarded by mutex_
  std::uint64_t revision_ = 0;                  // guarded by mutex_
  std::uint64_t written_ = 0;                   // guarded by mutex_
  bool saving_ = false;                         // guarded by mutex_
};

// Where a domain keeps them.
inline std::filesystem::path keptTimesFile(const std::filesystem::path& stateFolder) {
  return stateFolder / "kept-times.json";
}

}  // namespace ostrel::host
