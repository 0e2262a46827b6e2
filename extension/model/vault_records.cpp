/*
 * Decodes the companion app's JSON replies strictly: a listing, a single record and an ingest
 * reply. One template walk reads a record object into either an owning VaultFile or a
 * VaultFileView whose texts point into the parse. A second template reads a listing's "ok" and
 * "files" into either kind of response. ListingView keeps its Document alive behind a pointer, so
 * its views stay valid while it lives.
 */
#include "extension/model/vault_records.hpp"

#include "extension/model/json_fields.hpp"

namespace ostrel {

// Document treats a std::string as padded when replyPadding bytes of capacity follow its end; this
// makes that room at least what simdjson reads past the end.
static_assert(replyPadding >= simdjson::SIMDJSON_PADDING);

namespace {

enum class Field { id, filename, size, modifiedAt, residency, materialized, folder, other };

// Every key of a record has a length of its own, so one comparison decides.
Field fieldOf(std::string_view key) {
  auto is = [&](std::string_view name, Field field) { return key == name ? field : Field::other; };
  switch (key.size()) {
    case 2: return is("id", Field::id);
    case 4: return is("size", Field::size);
    case 6: return is("folder", Field::folder);
    case 8: return is("filename", Field::filename);
    case 9: return is("residency", Field::residency);
    case 10: return is("modifiedAt", Field::modifiedAt);
    case 12: return is("materialized", Field::materialized);
    default: return Field::other;
  }
}

// One walk for records that own their texts and for views into the parse,
// so both are read by exactly the same rules.
template <typename Record>
void vaultFileFrom(simdjson::dom::object object, Record& file) {
  // Bits of the required keys seen with a non-null value.
  enum : unsigned { kId = 1, kFilename = 2, kSize = 4, kModifiedAt = 8, kResidency = 16,
                    kMaterialized = 32, kAll = 63 };
  // kAll has all six bits set. A record lacking only "size" ends with seen 59, and the check below
  // then throws for "size". A repeated key overwrites the earlier value, and its bit stays set.
  unsigned seen = 0;
  for (auto field : object) {
    std::string_view key = field.key;
    auto value = field.value;
    Field which = fieldOf(key);
    if (which == Field::other) continue;
    // "folder" is optional. Null clears it, and absence leaves the record's default, which is
    // nothing for a freshly made record. Any other non-string value throws.
    if (which == Field::folder) {
      if (value.is_null()) file.folder.reset();
      else file.folder.emplace(json::textView(value, key));
      continue;
    }
    if (value.is_null()) json::missing(key);
    switch (which) {
      case Field::id: file.id = json::textView(value, key); seen |= kId; break;
      case Field::filename: file.filename = json::textView(value, key); seen |= kFilename; break;
      case Field::size: file.size = json::int64(value, key); seen |= kSize; break;
      case Field::modifiedAt: file.modifiedAt = json::number(value, key); seen |= kModifiedAt; break;
      case Field::residency: file.residency = json::textView(value, key); seen |= kResidency; break;
      case Field::materialized: file.materialized = json::boolean(value, key); seen |= kMaterialized; break;
      default: break;
    }
  }
  if (seen != kAll) {
    // Only the first missing key in this order is named, since missing never returns.
    for (auto [bit, key] : {std::pair{kId, "id"}, {kFilename, "filename"}, {kSize, "size"},
                            {kModifiedAt, "modifiedAt"}, {kResidency, "residency"},
                            {kMaterialized, "materialized"}}) {
      if ((seen & bit) == 0) json::missing(key);
    }
  }
}

}  // namespace

VaultFile decodeVaultFile(std::string_view json) {
  // The text is copied into a padded buffer first. The RecordText fields copy what they read, so
  // the record outlives the document.
  json::Document document(json);
  VaultFile file;
  vaultFileFrom(document.object(), file);
  return file;
}

namespace {

template <typename Response>
Response enumerateResponseFrom(simdjson::dom::object object) {
  Response response;
  bool sawOk = false;
  bool sawFiles = false;
  for (auto field : object) {
    std::string_view key = field.key;
    if (key == "ok") {
      if (field.value.is_null()) json::missing(key);
      response.ok = json::boolean(field.value, key);
      sawOk = true;
    } else if (key == "files") {
      simdjson::dom::array files;
      if (field.value.is_null()) json::missing(key);
      if (field.value.get_array().get(files)) throw DecodeError("key \"files\" is not a list");
      // A repeated "files" key replaces the earlier list instead of adding to it.
      response.files.clear();
      response.files.reserve(files.size());
      for (auto element : files) {
        simdjson::dom::object record;
        if (element.get_object().get(record)) throw DecodeError("a file record is not a JSON object");
        // Each element is made in place and filled by the same walk as a single record; one bad
        // element fails the whole reply.
        vaultFileFrom(record, response.files.emplace_back());
      }
      sawFiles = true;
    }
  }
  if (!sawOk) json::missing("ok");
  if (!sawFiles) json::missing("files");
  return response;
}

}  // namespace

EnumerateResponse decodeEnumerateResponse(std::string_view json) {
  json::Document document(json);
  return enumerateResponseFrom<EnumerateResponse>(document.object());
}

// Parsed in place when the string has replyPadding spare bytes of capacity, and copied first
// otherwise. The response owns its texts, so the document can go on return.
EnumerateResponse decodeEnumerateResponse(const std::string& json) {
  json::Document document(json);
  return enumerateResponseFrom<EnumerateResponse>(document.object());
}

// Document can be neither copied nor moved, so ListingView holds it behind a pointer. Moving the
// view moves only the pointer, and the parse, with every view into it, stays where it is.
struct ListingView::Parse {
  Parse(const std::string& json, ParseMemory memory) : document(json, memory) {}
  json::Document document;
};

ListingView::ListingView() = default;

// Views carries the two members the template fills. Its VaultFileView texts point into parse_'s
// document, so files_ is valid only while parse_ is.
ListingView::ListingView(const std::string& reply, ParseMemory memory)
    : parse_(std::make_unique<Parse>(reply, memory)) {
  struct Views {
    bool ok = false;
    std::vector<VaultFileView> files;
  };
  auto views = enumerateResponseFrom<Views>(parse_->document.object());
  ok_ = views.ok;
  files_ = std::move(views.files);
}

ListingView::~ListingView() = default;
ListingView::ListingView(ListingView&&) noexcept = default;
ListingView& ListingView::operator=(ListingView&&) noexcept = default;

// Only "ok" is required. "id", "error" and "skipped" become nothing when absent or null, and throw
// when of another type.
IngestResponse decodeIngestResponse(std::string_view json) {
  json::Document document(json);
  auto object = document.object();
  IngestResponse response;
  bool sawOk = false;
  for (auto field : object) {
    std::string_view key = field.key;
    if (key == "ok") {
      if (field.value.is_null()) json::missing(key);
      response.ok = json::boolean(field.value, key);
      sawOk = true;
    } else if (key == "id") {
      response.id = json::optionalText(field.value, key);
    } else if (key == "error") {
      response.error = json::optionalText(field.value, key);
    } else if (key == "skipped") {
      response.skipped = json::optionalText(field.value, key);
    }
  }
  if (!sawOk) json::missing("ok");
  return response;
}

}  // namespace ostrel
