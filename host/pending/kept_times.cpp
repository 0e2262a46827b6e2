/*
 * Keeps user-given modification times of vault files in a map guarded by mutex_, loaded once from
 * a JSON file and rewritten whole after each change. keep bumps revision_; the first caller that
 * finds no save running becomes the saver and loops in save until written_ reaches revision_, so
 * changes other threads make meanwhile are written by that same loop. shown drops an entry once
 * the vault's time passes the one recorded with it.
 */
#include "host/pending/kept_times.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "host/pending/item_stat.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxFileBytes = 64 << 20;

}  // namespace

KeptTimes::KeptTimes(fs::path file) : file_(std::move(file)) {
  if (!file_.empty()) load();
}

void KeptTimes::load() {
  std::error_code ec;
  if (!fs::exists(file_, ec)) return;
  try {
    auto json = nlohmann::json::parse(platform::readWholeFile(file_, maxFileBytes));
    for (const auto& [identifier, entry] : json.items()) {
      const long nanoseconds = entry.at("nanoseconds").get<long>();
      // An out-of-range nanosecond count is skipped rather than kept as an invalid timespec.
      if (nanoseconds < 0 || nanoseconds >= 1'000'000'000) continue;
      kept_[identifier] = Kept{.time = {.tv_sec = entry.at("seconds").get<time_t>(), .tv_nsec = nanoseconds},
                               .vaultModifiedAt = entry.at("vaultModifiedAt").get<double>()};
    }
  } catch (const std::exception& error) {
    // Entries parsed before the error stay loaded; the next save rewrites the file from them.
    platform::providerLog().error("kept modification times in {} cannot be read: {}", file_.string(), error.what());
  }
  any_ = !kept_.empty();
}

void KeptTimes::keep(const std::string& identifier, const timespec& time, double vaultModifiedAt) {
  // The item at hand may be the extension's own description, dated a moment
  // before the companion app dated its record: only a change after now is
  // the vault's.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Example: a vault time of 100.0 read at 160.5 is recorded as 160.5, so only a vault time after
  // 160.5 drops the kept time in shown.
  vaultModifiedAt = std::max(vaultModifiedAt, static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9);
  {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = kept_.try_emplace(identifier, Kept{.time = time, .vaultModifiedAt = vaultModifiedAt});
    // Kept once already as the file landed: nothing new to write.
    if (!fresh && it->second.time.tv_sec == time.tv_sec && it->second.time.tv_nsec == time.tv_nsec) return;
    it->second = Kept{.time = time, .vaultModifiedAt = vaultModifiedAt};
    ++revision_;
    any_ = true;
    if (file_.empty() || saving_) return;
    saving_ = true;
  }
  save();
}

void KeptTimes::keep(const platform::fileprovider::ItemPtr& item, const timespec& time) {
  keep(item->itemIdentifier(), time, vaultModifiedAt(item));
}

std::optional<timespec> KeptTimes::shown(const std::string& identifier, double vaultModifiedAt) const {
  if (!any_) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = kept_.find(identifier);
  if (it == kept_.end()) return std::nullopt;
  if (vaultModifiedAt > it->second.vaultModifiedAt) {
    // Erased here under the lock, which is why kept_ is mutable although shown is const.
    kept_.erase(it);
    return std::nullopt;
  }
  return it->second.time;
}

void KeptTimes::save() {
  for (;;) {
    std::string text;
    std::uint64_t revision = 0;
    {
      std::lock_guard lock(mutex_);
      if (written_ == revision_) {
        saving_ = false;
        return;
      }
      revision = revision_;
      nlohmann::json json = nlohmann::json::object();
      for (const auto& [identifier, kept] : kept_) {
        json[identifier] = {{"seconds", static_cast<std::int64_t>(kept.time.tv_sec)},
                            {"nanoseconds", static_cast<std::int64_t>(kept.time.tv_nsec)},
                            {"vaultModifiedAt", kept.vaultModifiedAt}};
      }
      // The replace handler turns invalid UTF-8 in an identifier into replacement characters
      // instead of throwing while the lock is held.
      text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    try {
      platform::writeFileAtomically(file_, text);
    } catch (const std::exception& error) {
      // Shown all the same while this host runs.
      platform::providerLog().error("cannot keep modification times in {}: {}", file_.string(), error.what());
    }
    std::lock_guard lock(mutex_);
    // Marked written even when the write failed, so the loop ends; the next keep writes the whole
    // map again.
    written_ = revision;
  }
}

}  // namespace ostrel::host
