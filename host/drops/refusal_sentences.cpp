/*
 * Builds the sentences a user reads when the host refuses a change, and keeps them by item along
 * with the domain's last error, all under one mutex. refuse() makes the sentence, logs it and
 * passes it to keep(), which stores it by identifier and makes it the last error unless the name
 * is a trash folder's. noteLast() records a failure kept elsewhere, tagged with `about`, and
 * past() ends that last error only while the tag still matches; clear() forgets an item's sentence
 * once a change of it succeeds.
 */
#include "host/drops/refusal_sentences.hpp"

#include "host/vault/safe_name.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

std::string refusalSentence(Refusal why, const std::string& name) {
  const std::string quoted = "\u201C" + name + "\u201D";
  switch (why) {
    case Refusal::topLevel:
      return "Only \u201CDevice only\u201D, \u201CDevice + Cloud\u201D and \u201CCloud only\u201D are at the top of "
             "the folder. Put " + quoted + " into one of them.";
    case Refusal::badName:
      return "The vault can\u2019t take that name: a name must be UTF-8, at most 255 bytes long, with no control, "
             "line-separating or text-direction characters, and not \u201C.\u201D or \u201C..\u201D.";
    case Refusal::renamingVaultItem:
      return quoted + " can\u2019t be renamed: the vault keeps the names of its files and folders.";
    case Refusal::movingVaultFolder:
      return quoted + " can\u2019t be moved: folders of the vault stay where they are. Move the files inside instead.";
    case Refusal::changingVaultFile:
      return quoted + " can\u2019t be changed: files in the vault are read-only here. Change a copy outside the "
             "folder and add that.";
    case Refusal::changingOwner:
      return "The owner of " + quoted + " can\u2019t be changed: everything in the folder belongs to you.";
    case Refusal::removingVaultItem:
      return quoted + " can\u2019t be removed here: the vault keeps its files and folders.";
  }
  // Reached only when `why` holds a value outside the listed enumerators, such as one cast from an
  // integer; every named case returns above.
  return quoted + " can\u2019t be changed.";
}

void RefusalSentences::keep(const std::string& identifier, const std::string& name, const std::string& sentence) {
  std::lock_guard lock(mutex_);
  sentences_[identifier] = sentence;
  if (isTrashFolderName(name)) return;  // a file manager's, not the user's
  last_ = LastError{.name = name, .sentence = sentence, .at = std::chrono::system_clock::now()};
  // A refusal is tagged with nothing, so no later past() call ends this error; only a newer error
  // replaces it.
  lastAbout_.clear();
}

int RefusalSentences::refuse(int error, const std::string& identifier, const std::string& name, Refusal why) {
  const std::string sentence = refusalSentence(why, name);
  // Trash folder names log at debug level, matching keep(), which leaves them out of the last
  // error.
  platform::providerLog().log(isTrashFolderName(name) ? spdlog::level::debug : spdlog::level::info, "refused: {}",
                              loggedName(sentence));
  keep(identifier, name, sentence);
  return error;
}

void RefusalSentences::clear(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  sentences_.erase(identifier);
}

std::optional<std::string> RefusalSentences::sentence(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  if (auto it = sentences_.find(identifier); it != sentences_.end()) return it->second;
  return std::nullopt;
}

void RefusalSentences::noteLast(const std::string& name, const std::string& sentence, const std::string& about) {
  std::lock_guard lock(mutex_);
  last_ = LastError{.name = name, .sentence = sentence, .at = std::chrono::system_clock::now()};
  lastAbout_ = about;
}

void RefusalSentences::past(const std::string& about) {
  std::lock_guard lock(mutex_);
  // An empty tag never matches, so past({}) cannot clear an error that was noted without `about`.
  if (about.empty() || about != lastAbout_) return;
  last_.reset();
  lastAbout_.clear();
}

std::optional<LastError> RefusalSentences::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace ostrel::host
