#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "extension/model/record_text.hpp"

namespace ostrel {

// One file of the vault as the companion app describes it. Listings hold
// hundreds of thousands of these, hence texts that keep short values in place.
struct VaultFile {
  RecordText id;
  RecordText filename;
  std::int64_t size = 0;
  double modifiedAt = 0;       // seconds since 1970, fractions allowed
  RecordText residency;        // a slug, kept as sent
  bool materialized = false;   // the bytes are on this device
  std::optional<RecordText> folder;  // path inside the residency folder

  bool operator==(const VaultFile&) const = default;
};

struct EnumerateResponse {
  bool ok = false;
  std::vector<VaultFile> files;
};

// A record read in place: its texts point into the parse that made it.
struct VaultFileView {
  std::string_view id;
  std::string_view filename;
  std::int64_t size = 0;
  double modifiedAt = 0;
  std::string_view residency;
  bool materialized = false;
  std::optional<std::string_view> folder;
};

// What a parse does with its parser's memory: keeps it in the process's
// shared parser for the next reply, or returns it when the parse goes (a
// big reply parsed once in a while should not pin its size).
enum class ParseMemory { kept, returned };

// An enumerate reply decoded without copying a text: for readers that only
// look (a fingerprint), at the cost of a parse being kept while it lives.
// Decoded by exactly the rules of decodeEnumerateResponse. Keep it on the
// thread that made it: it may hold the process's shared parser.
class ListingView {
 public:
  ListingView();  // an empty listing
  // Throws DecodeError.
  explicit ListingView(const std::string& reply, ParseMemory memory = ParseMemory::kept);
  ~ListingView();
  ListingView(ListingView&&) noexcept;
  ListingView& operator=(ListingView&&) noexcept;

  bool ok() const { return ok_; }
  const std::vector<VaultFileView>& files() const { return files_; }

 private:
  struct Parse;
  std::unique_ptr<Parse> parse_;  // the texts of files_ live in it
  bool ok_ = false;
  std::vector<VaultFileView> files_;
};

struct IngestResponse {
  bool ok = false;
  std::optional<std::string> id;
  std::optional<std::string> error;
  std::optional<std::string> skipped;
};

// A reply that is not exactly the record it should be. The text says what
// was wrong, for logs and for the handshake's "unparseable" sentence.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict decoders: exact keys, unknown keys ignored, a missing or null
// required key or a wrong JSON type anywhere fails the whole reply.
EnumerateResponse decodeEnumerateResponse(std::string_view json);
// Room a reply may keep past its end for the parser to read over.
inline constexpr std::size_t replyPadding = 64;
// The same, reading a reply that has `replyPadding` bytes of room past its
// end where it lies (a listing of megabytes is not copied first).
EnumerateResponse decodeEnumerateResponse(const std::string& json);
inline EnumerateResponse decodeEnumerateResponse(const char* json) {
  return decodeEnumerateResponse(std::string_view(json));
}
IngestResponse decodeIngestResponse(std::string_view json);
VaultFile decodeVaultFile(std::string_view json);

}  // namespace ostrel
