#include "extension/items/listing_fingerprint.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <string_view>
#include <vector>

#include "extension/items/double_text.hpp"
#include "extension/model/finder_folders.hpp"
#include "platform/text.hpp"

namespace ostrel {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

void ListingText::add(Residency residency, const std::vector<VaultFile>& files) { addRecords(residency, files); }
void ListingText::addViews(Residency residency, const std::vector<VaultFileView>& files) {
  addRecords(residency, files);
}

template <typename Record>
void ListingText::addRecords(Residency residency, const std::vector<Record>& files) {
  // Each record's line is written first in the order the records lie in
  // memory, then the lines are put in id order. Writing them straight in id
  // order would wait on memory for every field of every record.
  std::string lines;
  struct Key {
    std::uint64_t head;  // the id's first eight bytes as one number: settles most comparisons
    std::string_view id;  // composed, whose byte order is canonical order
    std::uint32_t position;  // settles equal ids: the order is the stable one
    std::size_t offset;
    std::size_t length;
  };
  std::deque<std::string> composedIds;
  std::vector<Key> order;
  order.reserve(files.size());
  char number[24];
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Record& file = files[i];
    std::size_t offset = lines.size();
    lines += std::string_view(file.id);
    lines += '|';
    lines += std::string_view(file.filename);
    lines += '|';
    lines.append(number, std::to_chars(number, number + sizeof number, file.size).ptr);
    lines += '|';
    appendDoubleText(lines, file.modifiedAt);
    lines += '|';
    lines += std::string_view(file.residency);
    lines += file.materialized ? "|true|" : "|false|";
    if (file.folder) lines += std::string_view(*file.folder);

    std::string_view id = file.id;
    if (!isAscii(id)) id = composedIds.emplace_back(platform::composed(id));
    std::uint64_t head = 0;
    for (std::size_t b = 0; b < 8; ++b) head = head << 8 | (b < id.size() ? static_cast<unsigned char>(id[b]) : 0u);
    order.push_back({head, id, static_cast<std::uint32_t>(i), offset, lines.size() - offset});
  }
  std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    if (int c = a.id.compare(b.id)) return c < 0;
    return a.position < b.position;
  });

  text_.reserve(text_.size() + lines.size() + order.size() + 32);
  constexpr std::size_t ahead = 16;  // lines asked for before they are copied
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + ahead < order.size()) {
      const char* later = lines.data() + order[k + ahead].offset;
      __builtin_prefetch(later);
      __builtin_prefetch(later + 64);
    }
    if (!text_.empty()) text_ += '\n';
    text_.append(lines, order[k].offset, order[k].length);
  }
  if (!text_.empty()) text_ += '\n';
  text_ += "--";
  text_ += residency.slug();
}

platform::fileprovider::SyncAnchor ListingText::digest() const {
  auto digest = FinderFolders::anchorDigest(text_);
  return platform::fileprovider::SyncAnchor(digest.begin(), digest.end());
}

}  // namespace ostrel
