#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/vault/host_status.hpp"

namespace ostrel::host {

// Changes the host refuses by itself, before the extension is asked.
enum class Refusal { topLevel, badName, renamingVaultItem, movingVaultFolder, changingVaultFile, changingOwner,
                     removingVaultItem };

// The sentence the user reads for such a refusal of the item `name`.
std::string refusalSentence(Refusal why, const std::string& name);

// The sentences of refused changes, by item (for something that was to be
// made, the folder it was to go into), shown in `user.ostrel.error` until a
// later change of that item succeeds; and the domain's last error, refused
// change or failed upload, for `ostrel-fphost status`. Callers log each
// refusal as one line; this part keeps what they said.
class RefusalSentences {
 public:
  void keep(const std::string& identifier, const std::string& name, const std::string& sentence);
  // A change the host refused before asking the extension: logged as one
  // line and kept as above; returns `error`.
  int refuse(int error, const std::string& identifier, const std::string& name, Refusal why);
  // A change of the item succeeded: what was refused before is past.
  void clear(const std::string& identifier);
  std::optional<std::string> sentence(const std::string& identifier) const;
  // A failure whose sentence another part keeps (an upload's is in its
  // record); `about` names what failed, for past().
  void noteLast(const std::string& name, const std::string& sentence, const std::string& about = {});
  // What `about` names succeeded after all (a refused file landed): the
  // domain's last error, if it was that failure, is over.
  void past(const std::string& about);
  std::optional<LastError> last() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> sentences_;  // by identifier; guarded by mutex_
  std::optional<LastError> last_;                           // guarded by mutex_
  std::string lastAbout_;                                   // what last_ is about, when known; guarded by mutex_
};

}  // namespace ostrel::host
