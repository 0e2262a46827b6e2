#include "extension/items/reply_memo.hpp"

#include <atomic>
#include <cstring>
#include <vector>

#include "extension/bridge/bridge_error.hpp"
#include "extension/items/listing_fingerprint.hpp"

namespace ostrel {

namespace fp = platform::fileprovider;

namespace {

// Compares a reply with the last one as it arrives and holds nothing while
// they agree; from the first difference on it holds the whole reply, the
// agreeing part copied from the last one.
class MatchingSink final : public ReplySink {
 public:
  MatchingSink(std::shared_ptr<const ResidencyReply> last, std::size_t maxBytes)
      : last_(std::move(last)), maxBytes_(maxBytes), matching_(last_ != nullptr) {}

  void expect(std::uint64_t bytes) override {
    if (matching_ && bytes != last_->reply().size()) diverge();
    // A length past the limit is refused by write(); never reserve for it.
    if (!matching_ && bytes <= maxBytes_ && held_.empty()) held_.reserve(bytes + replyPadding);
  }

  void write(std::string_view bytes) override {
    if (matching_) {
      const std::string& last = last_->reply();
      if (bytes.size() <= last.size() - agreed_ &&
          std::memcmp(last.data() + agreed_, bytes.data(), bytes.size()) == 0) {
        agreed_ += bytes.size();
        return;
      }
      diverge();
    }
    if (held_.size() + bytes.size() > maxBytes_) {
      throw BridgeError::malformed("transport: the reply is larger than " + std::to_string(maxBytes_) + " bytes");
    }
    held_.append(bytes);
  }

  // The last reply, when this one was the same to the byte.
  std::shared_ptr<const ResidencyReply> matched() const {
    return matching_ && agreed_ == last_->reply().size() ? last_ : nullptr;
  }

  // With room past the end for the parser's padding.
  std::string take() {
    if (matching_) diverge();
    held_.reserve(held_.size() + replyPadding);
    return std::move(held_);
  }

 private:
  void diverge() {
    matching_ = false;
    held_.assign(last_->reply().data(), agreed_);
    last_.reset();
  }

  std::shared_ptr<const ResidencyReply> last_;
  std::size_t maxBytes_;
  bool matching_;
  std::size_t agreed_ = 0;  // bytes equal to the last reply's, while matching_
  std::string held_;
};

ResidencyRecords decode(const std::string& reply) {
  std::vector<VaultFile> files;
  try {
    // Decoded in place, then copied out, so the parse (several times the
    // reply's size) goes at once, its memory with it.
    ListingView view(reply, ParseMemory::returned);
    files.reserve(view.files().size());
    for (const VaultFileView& file : view.files()) {
      files.push_back(VaultFile{file.id, file.filename, file.size, file.modifiedAt, file.residency,
                                file.materialized,
                                file.folder ? std::optional<RecordText>(*file.folder) : std::nullopt});
    }
  } catch (const DecodeError&) {
    throw BridgeError::malformed("enumerate");
  }
  return ResidencyRecords(std::move(files));
}

}  // namespace

ResidencyReply::ResidencyReply(Residency residency, std::string reply, ResidencyRecords records)
    : residency_(residency), reply_(std::move(reply)), records_(std::move(records)) {
  static std::atomic<std::uint64_t> generations{0};
  generation_ = ++generations;
}

const fp::SyncAnchor& ResidencyReply::anchor() const {
  std::call_once(anchorOnce_, [this] {
    ListingText text;
    text.add(residency_, records_.files());
    anchor_ = text.digest();
  });
  return anchor_;
}

ReplyMemo& ReplyMemo::shared() {
  static ReplyMemo memo;
  return memo;
}

std::shared_ptr<const ResidencyReply> ReplyMemo::last(Residency residency) const {
  std::lock_guard lock(mutex_);
  return last_[residency];
}

void ReplyMemo::keep(Residency residency, std::shared_ptr<const ResidencyReply> reply) {
  std::lock_guard lock(mutex_);
  last_[residency] = std::move(reply);
}

void ReplyMemo::forget(Residency residency) { keep(residency, nullptr); }

std::shared_ptr<const ResidencyReply> ReplyMemo::list(const OstrelBridge& bridge, Residency residency) {
  MatchingSink sink(last(residency), bridge.settings().maxReplyBytes);
  try {
    bridge.enumerateReply(residency, sink);
  } catch (const BridgeError& error) {
    if (error.kind() == BridgeError::Kind::notSignedIn || error.isClearing()) forget(residency);
    throw;
  }
  if (auto same = sink.matched()) return same;
  std::string reply = sink.take();

  std::lock_guard decoding(decoding_[residency]);
  // Another listing may have decoded these very bytes meanwhile.
  auto kept = last(residency);
  if (kept && kept->reply() == reply) return kept;
  // The kept records go first: two residencies' worth at once is what the
  // memory would not hold.
  kept.reset();
  forget(residency);
  ResidencyRecords records = decode(reply);
  auto fresh = std::make_shared<const ResidencyReply>(residency, std::move(reply), std::move(records));
  keep(residency, fresh);
  return fresh;
}

}  // namespace ostrel
