#include "extension/provider/current_record.hpp"

#include <memory>
#include <vector>

#include "extension/items/reply_memo.hpp"

namespace ostrel {

std::optional<VaultFile> currentRecord(const OstrelBridge& bridge, std::string_view id) {
  // Every listing is asked before any is searched: a later residency failing
  // must fail the lookup even when an earlier one holds the id.
  std::vector<std::shared_ptr<const ResidencyReply>> listed;
  for (Residency residency : Residency::allCases()) listed.push_back(ReplyMemo::shared().list(bridge, residency));
  for (const auto& residency : listed) {
    if (const VaultFile* file = residency->records().find(id)) return *file;
  }
  return std::nullopt;
}

}  // namespace ostrel
