#include "host/writeback/file_upload.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "host/vault/host_error.hpp"
#include "host/pending/item_stat.hpp"
#include "host/vault/local_item.hpp"
#include "host/vault/safe_name.hpp"
#include "platform/fileprovider/content_type.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> contentTypeFor(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::string(fp::contentType::data);
  return fp::MimeDatabase::shared().typeForExtension(std::string_view(name).substr(dot + 1))
      .value_or(std::string(fp::contentType::data));
}

}  // namespace

Outcome<fp::ItemPtr> FileUpload::look(const LocalFileRecord& record, const fs::path& data) const {
  struct stat st {};
  if (::stat(data.c_str(), &st) != 0) return {.value = fp::ItemPtr()};
  auto stored = findStored_(record, st.st_size);
  if (stored && *stored.value) {
    platform::providerLog().info("\"{}\" was stored before the host stopped", loggedName(record.name));
  }
  return stored;
}

FileUpload::Sent FileUpload::run(const LocalFileRecord& record, const fs::path& data, bool lookFirst) const {
  if (!lookFirst || !findStored_) return Sent{.outcome = send_(record, data)};
  // The companion app may have stored it before the host that sent it
  // stopped: then the vault file takes its place instead of a second copy.
  auto stored = look(record, data);
  if (!stored) return Sent{.outcome = std::move(stored), .looked = false};
  if (*stored.value) return Sent{.outcome = std::move(stored), .looked = true, .stored = true};
  auto sent = send_(record, data);
  if (!sent && (isNameTaken(*sent.error) || isExcluded(*sent.error))) {
    // It may have been storing it while it was looked for: the name it now
    // holds is that upload's, not a second copy's to stand beside.
    auto again = look(record, data);
    if (again && *again.value) return Sent{.outcome = std::move(again), .looked = true, .stored = true};
  }
  return Sent{.outcome = std::move(sent), .looked = true};
}

void FileUpload::keepBytes(const fp::ItemPtr& item, const LocalFileRecord& record, const fs::path& data) const {
  if (!asVaultFile(item) || onlyInCloud(item)) return;
  auto version = item->itemVersion();
  // The pending file is read until its record is forgotten, so the cache
  // takes a link of its own to the bytes (a copy across file systems), never
  // the file itself. A ".part-" name is what the cache clears at start.
  const fs::path kept = cache_.folder() / ("landed.part-" + platform::randomUuid());
  try {
    if (::link(data.c_str(), kept.c_str()) != 0) fs::copy_file(data, kept);
    cache_.adopt(item->itemIdentifier(), version ? version->contentVersion : std::string(), kept);
  } catch (const std::exception& failure) {
    std::error_code ignored;
    fs::remove(kept, ignored);
    platform::providerLog().error("cannot keep the contents of {}: {}", loggedName(record.name), failure.what());
  }
}

FileUpload::Send sendThrough(ExtensionCalls& calls) {
  return [&calls](const LocalFileRecord& record, const fs::path& data) -> Outcome<fp::ItemPtr> {
    LocalItem itemTemplate(localIdentifier(record.key), record.parent, record.name, contentTypeFor(record.name));
    return calls.create(itemTemplate, data);
  };
}

}  // namespace ostrel::host
