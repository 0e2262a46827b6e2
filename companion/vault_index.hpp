#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "companion/file_record.hpp"

namespace ostrel::companion {

// The vault's index: one row per file in an SQLite database. Another process
// (the "add" subcommand) may write the same database while the companion
// runs; SQLite's locking and a busy timeout keep them apart. Every failure
// of SQLite is a VaultError.
class VaultIndex {
 public:
  enum class Outcome { done, noSuchFile, nameTaken };

  explicit VaultIndex(const std::filesystem::path& database);
  ~VaultIndex();
  VaultIndex(const VaultIndex&) = delete;
  VaultIndex& operator=(const VaultIndex&) = delete;

  std::vector<FileRecord> list(Residency residency) const;
  // A residency's rows with the change count they belong to: a later
  // change() of that residency is higher.
  struct Snapshot {
    std::vector<FileRecord> records{};
    std::uint64_t change = 0;
  };
  Snapshot snapshot(Residency residency) const;
  // Rises with every write that touches the residency's rows, this
  // connection's or another process's (the "add" subcommand).
  std::uint64_t change(Residency residency) const;
  std::vector<FileRecord> all() const;
  std::optional<FileRecord> find(std::string_view id) const;
  bool empty() const;
  // Every id, also of rows that no listing shows.
  std::set<std::string> ids() const;

  // nameTaken when a file of that name already lies in that folder.
  Outcome insert(const FileRecord& record);
  // All rows or none, in one transaction: a single fsync instead of one per
  // row is what makes a vault of a hundred thousand files quick to fill.
  Outcome insertAll(const std::vector<FileRecord>& records);
  Outcome move(std::string_view id, Residency to);
  Outcome updateContent(std::string_view id, std::int64_t size, double modifiedAt);
  Outcome remove(std::string_view id);

  // A value of the vault's own, `made` on first use, then kept.
  std::string meta(std::string_view key, const std::string& made);

 private:
  std::vector<FileRecord> select(const char* sql, std::string_view parameter) const;
  // With mutex_ held.
  std::vector<FileRecord> selectLocked(const char* sql, std::string_view parameter) const;
  Outcome insertLocked(sqlite3_stmt* statement, const FileRecord& record);
  std::optional<Residency> residencyOfLocked(std::string_view id) const;
  // Runs an update or removal of row `id` and counts it against the row's residency.
  Outcome changedRow(std::string_view id, sqlite3_stmt* statement);
  void touchedLocked(Residency residency) const { ++changes_[static_cast<std::size_t>(residency)]; }
  void touchedAllLocked() const;
  // Counts what other connections committed since the last look.
  void noticeOthersLocked() const;

  mutable std::mutex mutex_;  // guards db_, changes_ and seenDataVersion_: one statement at a time
  sqlite3* db_ = nullptr;
  mutable std::array<std::uint64_t, 3> changes_{};  // by residency
  mutable std::int64_t seenDataVersion_ = -1;
};

}  // namespace ostrel::companion
