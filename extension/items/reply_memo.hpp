#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "extension/bridge/ostrel_bridge.hpp"
#include "extension/items/residency_records.hpp"
#include "extension/model/residency.hpp"
#include "platform/fileprovider/enumerator.hpp"

namespace ostrel {

// One residency's listing reply and the records it decodes to.
class ResidencyReply {
 public:
  ResidencyReply(Residency residency, std::string reply, ResidencyRecords records);

  Residency residency() const { return residency_; }
  // Told apart from every other reply decoded in this process, even one at
  // the same address after this one is gone.
  std::uint64_t generation() const { return generation_; }
  const std::string& reply() const { return reply_; }
  const ResidencyRecords& records() const { return records_; }
  // The residency's anchor (ListingText's digest of the records), made on
  // first use.
  const platform::fileprovider::SyncAnchor& anchor() const;

 private:
  Residency residency_;
  std::uint64_t generation_;
  std::string reply_;
  ResidencyRecords records_;
  mutable std::once_flag anchorOnce_;
  mutable platform::fileprovider::SyncAnchor anchor_;  // set once, under anchorOnce_
};

// Every listing asks the companion app, and a walk through the folders of a
// residency gets the same reply of megabytes again and again. The same
// bytes decode to the same records, so the last reply of each residency is
// kept with its records: a reply is compared with it as it arrives, and only
// a reply that differs is held and decoded (strictly, as always), one decode
// at a time per residency. Shared by the process; thread-safe.
class ReplyMemo {
 public:
  static ReplyMemo& shared();

  // The residency's listing, asked of the companion app. Throws what the
  // bridge throws; a reply that does not decode is BridgeError::malformed.
  std::shared_ptr<const ResidencyReply> list(const OstrelBridge& bridge, Residency residency);
  // Drops what is kept of the residency (signed out, say).
  void forget(Residency residency);

 private:
  std::shared_ptr<const ResidencyReply> last(Residency residency) const;
  void keep(Residency residency, std::shared_ptr<const ResidencyReply> reply);

  // Lock order: a residency's decoding_ before mutex_. Neither is held
  // across a request; mutex_ is held for a pointer's copy only.
  std::array<std::mutex, Residency::allCases().size()> decoding_;  // one decode at a time per residency
  mutable std::mutex mutex_;
  std::array<std::shared_ptr<const ResidencyReply>, Residency::allCases().size()> last_;  // guarded by mutex_
};

}  // namespace ostrel
