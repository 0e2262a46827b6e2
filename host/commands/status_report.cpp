/*
 * Builds the status JSON from files alone. Each domain in domains.json gets its pending area's
 * records split into pending and excluded. Whatever addHostStatus reads from that domain's state
 * folder is then added to its entry. A domain with no pending folder still appears, with both
 * lists empty.
 */
#include "host/commands/status_report.hpp"

#include <nlohmann/json.hpp>

#include "host/listing/display_folder.hpp"
#include "host/daemon/domain_state.hpp"
#include "host/vault/host_status.hpp"
#include "host/pending/pending_store.hpp"

namespace ostrel::host {

namespace fs = std::filesystem;

std::string statusReport(const fs::path& stateFolder) {
  nlohmann::json domains = nlohmann::json::array();
  for (const auto& domain : loadDomains(stateFolder / "domains.json")) {
    nlohmann::json pending = nlohmann::json::array();
    nlohmann::json excluded = nlohmann::json::array();
    const fs::path area = pendingFolder(stateFolder / domain.identifier);
    std::error_code ec;
    if (fs::is_directory(area, ec)) {
      // Records in the excluded, interrupted or conflict state go to excluded; every other state
      // counts as pending.
      for (const auto& record : PendingStore(area).files()) {
        // The path shown is displayFolder of the record's parent joined with its name.
        nlohmann::json file{{"path", (displayFolder(record.parent) / record.name).string()},
                            {"state", stateName(record.state)}};
        if (!record.error.empty()) file["error"] = record.error;
        // An interrupted file is not on its way either: it waits for the user.
        const bool waits = record.state == LocalState::excluded || record.state == LocalState::interrupted ||
                           record.state == LocalState::conflict;
        (waits ? excluded : pending).push_back(std::move(file));
      }
    }
    nlohmann::json entry{{"identifier", domain.identifier},
                         {"displayName", domain.displayName},
                         {"pending", std::move(pending)},
                         {"excluded", std::move(excluded)}};
    addHostStatus(stateFolder / domain.identifier, entry);
    domains.push_back(std::move(entry));
  }
  nlohmann::json report{{"domains", std::move(domains)}};
  // The replace handler substitutes invalid UTF-8 instead of throwing, so one badly encoded name
  // cannot fail the whole report.
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ostrel::host
