/*
 * Reads and writes the state file listing registered domains as {"version": 1, "domains":
 * [{identifier, displayName}, …]}, and names the XDG state and cache folders where the host keeps
 * per-domain data. Loading is strict: every entry must carry both texts, because saving always
 * writes both, even an empty display name.
 */
#include "host/daemon/domain_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "platform/app_group.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/xdg.hpp"

namespace ostrel::host {
namespace fs = std::filesystem;
using platform::fileprovider::Domain;

namespace {

// 4 << 20 is 4,194,304 bytes, the most readWholeFile is asked to read.
constexpr std::size_t kMaxStateBytes = 4 << 20;

// Throws on a missing or non-string key, naming the file, so a damaged entry is reported rather
// than skipped.
std::string field(simdjson::dom::object object, const char* key, const fs::path& file) {
  std::string_view value;
  if (object[key].get_string().get(value) != simdjson::SUCCESS) {
    throw std::runtime_error(file.string() + ": a domain lacks the text \"" + key + "\"");
  }
  return std::string(value);
}

}  // namespace

fs::path serveStateFolder() { return platform::xdgFolder(platform::XdgFolder::state) / "ostrel"; }
fs::path serveCacheFolder() { return platform::xdgFolder(platform::XdgFolder::cache) / "ostrel"; }

std::vector<Domain> loadDomains(const fs::path& file) {
  std::string text;
  try {
    text = platform::readWholeFile(file, kMaxStateBytes);
  } catch (const std::system_error& e) {
    // Only a missing file counts as no domains; any other read error propagates to the caller.
    if (e.code().value() == ENOENT) return {};
    throw;
  }
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  simdjson::dom::array list;
  if (parser.parse(text).get_object().get(root) != simdjson::SUCCESS ||
      root["domains"].get_array().get(list) != simdjson::SUCCESS) {
    throw std::runtime_error(file.string() + " is not a JSON object with a \"domains\" array");
  }
  std::vector<Domain> domains;
  for (simdjson::dom::element entry : list) {
    simdjson::dom::object fields;
    if (entry.get_object().get(fields) != simdjson::SUCCESS) {
      throw std::runtime_error(file.string() + ": a domain is not an object");
    }
    domains.push_back({field(fields, "identifier", file), field(fields, "displayName", file)});
  }
  return domains;
}

void saveDomains(const fs::path& file, const std::vector<Domain>& domains) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Domain& domain : domains) {
    list.push_back({{"identifier", domain.identifier}, {"displayName", domain.displayName}});
  }
  // Indented by two with a trailing line feed; the version key is written, but loadDomains does
  // not read it.
  std::string text = nlohmann::ordered_json{{"version", 1}, {"domains", list}}.dump(
                         2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                     "\n";

  fs::create_directories(file.parent_path());
  // Mode 0600 keeps the list readable by its owner only; durable asks for the data to be synced
  // before the rename.
  platform::writeFileAtomically(file, text, {.mode = 0600, .durable = true});
}

}  // namespace ostrel::host
