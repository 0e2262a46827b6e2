/*
 * Stores each pending record as one JSON file named after its key, in a folder limited to its
 * owner, with a file's bytes in a key.data file beside it. A kind field tells files, landed files
 * and folders apart. Each of the three readers walks the whole folder and takes only its own kind;
 * records it cannot parse are logged and left on disk. Records are written through an atomic file
 * write, and a removal unlinks the record before the bytes.
 */
#include "host/pending/pending_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

namespace ostrel::host {
namespace fs = std::filesystem;

namespace {

constexpr const char* recordSuffix = ".json";
constexpr const char* dataSuffix = ".data";
// The size limit passed to readWholeFile for one record: 1 << 20 = 1,048,576 bytes.
constexpr std::size_t maxRecordBytes = 1 << 20;

// Matches the text against stateName of each of the six states. Unknown text gives nullopt, which
// makes fileRecord reject the record.
std::optional<LocalState> stateFrom(std::string_view text) {
  for (auto state : {LocalState::writing, LocalState::pending, LocalState::uploading, LocalState::excluded,
                     LocalState::interrupted, LocalState::conflict}) {
    if (text == stateName(state)) return state;
  }
  return std::nullopt;
}

// Gives nullopt both when the key is missing and when its value is not a string.
std::optional<std::string> text(simdjson::dom::object object, const char* key) {
  std::string_view value;
  if (object[key].get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
  return std::string(value);
}

// Every record of the store, parsed; the ones that cannot be read are
// reported and skipped.
template <class Visit>
void eachRecord(const fs::path& folder, Visit&& visit) {
  // With an error code, a missing or unreadable folder yields no entries instead of throwing. The
  // parser is reused for every record.
  std::error_code ec;
  simdjson::dom::parser parser;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path& path = entry.path();
    if (path.extension() != recordSuffix) continue;
    simdjson::dom::object object;
    try {
      std::string bytes = platform::readWholeFile(path, maxRecordBytes);
      if (parser.parse(bytes).get_object().get(object) == simdjson::SUCCESS) {
        // visit returns true when it took the record or the record is of another known kind. A
        // false result, or a parse that fails, falls through to the damaged message below, and the
        // file stays on disk.
        if (visit(path.stem().string(), object)) continue;
      }
    } catch (const std::exception& error) {
      platform::providerLog().error("pending record {} cannot be read: {}", path.string(), error.what());
      continue;
    }
    platform::providerLog().error("pending record {} is damaged; it is kept as it is", path.string());
  }
}

// Lets each reader pass over the other readers' records quietly. A missing or unknown kind counts
// as damaged, so such a record is logged once by each reader that walks the folder.
bool knownKind(simdjson::dom::object object) {
  auto kind = text(object, "kind");
  return kind == "file" || kind == "folder" || kind == "landed";
}

// parent, name and a known state are required. mode defaults to 0644 and keeps only its permission
// bits (0100644 & 07777 = 0644). closedSize is kept only when it is 0 or more. modified is kept
// only when both parts are present and the nanoseconds fall in [0, 1e9). error and wanted default
// to empty.
std::optional<LocalFileRecord> fileRecord(const std::string& key, simdjson::dom::object object) {
  auto parent = text(object, "parent");
  auto name = text(object, "name");
  auto state = text(object, "state");
  std::int64_t mode = 0644;
  if (object["mode"].get_int64().get(mode) != simdjson::SUCCESS) mode = 0644;
  std::int64_t closedSize = -1;
  if (object["closedSize"].get_int64().get(closedSize) != simdjson::SUCCESS) closedSize = -1;
  if (!parent || !name || !state || !stateFrom(*state)) return std::nullopt;
  LocalFileRecord record{.key = key,
                         .parent = *parent,
                         .name = *name,
                         .state = *stateFrom(*state),
                         .error = text(object, "error").value_or(""),
                         .mode = static_cast<mode_t>(mode & 07777)};
  if (closedSize >= 0) record.closedSize = closedSize;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  if (object["modified"]["seconds"].get_int64().get(seconds) == simdjson::SUCCESS &&
      object["modified"]["nanoseconds"].get_int64().get(nanoseconds) == simdjson::SUCCESS &&
      nanoseconds >= 0 && nanoseconds < 1'000'000'000) {
    record.modified = timespec{.tv_sec = static_cast<time_t>(seconds), .tv_nsec = static_cast<long>(nanoseconds)};
  }
  record.wanted = text(object, "wanted").value_or("");
  return record;
}

}  // namespace

const char* stateName(LocalState state) {
  switch (state) {
    case LocalState::writing: return "writing";
    case LocalState::pending: return "pending";
    case LocalState::uploading: return "uploading";
    case LocalState::excluded: return "excluded";
    case LocalState::interrupted: return "interrupted";
    case LocalState::conflict: return "conflict";
  }
  // Reached only for a value outside the six named states.
  return "pending";
}

PendingStore::PendingStore(fs::path folder) : folder_(std::move(folder)) {
  // create_directories throws when the folder cannot be made; chmod then limits it to its owner.
  fs::create_directories(folder_);
  ::chmod(folder_.c_str(), 0700);
}

fs::path PendingStore::dataPath(const std::string& key) const { return folder_ / (key + dataSuffix); }

std::vector<LocalFileRecord> PendingStore::files() const {
  std::vector<LocalFileRecord> found;
  eachRecord(folder_, [&](const std::string& key, simdjson::dom::object object) {
    if (text(object, "kind") != "file") return knownKind(object);
    auto record = fileRecord(key, object);
    if (record) found.push_back(std::move(*record));
    return record.has_value();
  });
  return found;
}

std::vector<LocalFileRecord> PendingStore::landed() const {
  std::vector<LocalFileRecord> found;
  eachRecord(folder_, [&](const std::string& key, simdjson::dom::object object) {
    if (text(object, "kind") != "landed") return knownKind(object);
    auto record = fileRecord(key, object);
    auto item = text(object, "item");
    // A landed record also needs a non-empty item; without one it is reported as damaged.
    if (!record || !item || item->empty()) return false;
    record->landedAs = *item;
    found.push_back(std::move(*record));
    return true;
  });
  return found;
}

std::vector<LocalFolderRecord> PendingStore::folders() const {
  std::vector<LocalFolderRecord> found;
  eachRecord(folder_, [&](const std::string& key, simdjson::dom::object object) {
    if (text(object, "kind") != "folder") return knownKind(object);
    auto identifier = text(object, "identifier");
    auto parent = text(object, "parent");
    auto name = text(object, "name");
    if (!identifier || !parent || !name) return false;
    found.push_back(LocalFolderRecord{.key = key, .identifier = *identifier, .parent = *parent, .name = *name});
    return true;
  });
  return found;
}

void PendingStore::save(const LocalFileRecord& record) const {
  // The kind follows landedAs: a non-empty value writes landed plus an item field, which landed()
  // requires on reading.
  nlohmann::json json{{"kind", record.landedAs.empty() ? "file" : "landed"}, {"parent", record.parent},
                      {"name", record.name},     {"state", stateName(record.state)},
                      {"error", record.error},   {"mode", static_cast<int>(record.mode)}};
  // closedSize, modified and wanted are written only when set, which matches the defaults
  // fileRecord applies when they are absent.
  if (record.closedSize) json["closedSize"] = *record.closedSize;
  if (record.modified) {
    json["modified"] = {{"seconds", static_cast<std::int64_t>(record.modified->tv_sec)},
                        {"nanoseconds", static_cast<std::int64_t>(record.modified->tv_nsec)}};
  }
  if (!record.wanted.empty()) json["wanted"] = record.wanted;
  if (!record.landedAs.empty()) json["item"] = record.landedAs;
  // With the replace handler, invalid UTF-8 in a name or error is written as U+FFFD instead of
  // making dump throw.
  write(record.key, json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PendingStore::save(const LocalFolderRecord& record) const {
  nlohmann::json json{{"kind", "folder"},
                      {"identifier", record.identifier},
                      {"parent", record.parent},
                      {"name", record.name}};
  write(record.key, json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PendingStore::write(const std::string& key, const std::string& text) const {
  platform::writeFileAtomically(folder_ / (key + recordSuffix), text);
}

void PendingStore::remove(const std::string& key) const {
  // The record goes first, so a crash in between leaves bytes nobody sees
  // rather than bring a removed file back.
  ::unlink((folder_ / (key + recordSuffix)).c_str());
  ::unlink(dataPath(key).c_str());
}

}  // namespace ostrel::host
