#pragma once

#include <string>
#include <vector>

#include "host/content/content_fetcher.hpp"
#include "host/vault/extension_calls.hpp"
#include "host/vault/inode_table.hpp"
#include "host/pending/pending_files.hpp"
#include "host/drops/refusal_sentences.hpp"
#include "host/writeback/uploaded_contents.hpp"

namespace ostrel::host {

// The extended attributes the folder shows (user.ostrel.*): a vault item's
// identifier, residency, download state and progress and last sentence; a
// pending file's state and sentence. It only reads the parts it is given,
// and holds no lock of its own.
class ExtendedAttributes {
 public:
  ExtendedAttributes(const InodeTable& inodes, const PendingFiles& pending, const ContentFetcher& fetcher,
                     const ExtensionCalls& calls, const RefusalSentences& refusals, const UploadedContents& landed)
      : inodes_(inodes), pending_(pending), fetcher_(fetcher), calls_(calls), refusals_(refusals), landed_(landed) {}

  ErrnoOr<std::string> value(Ino ino, const std::string& name) const;
  // The names `ino` has a value for.
  ErrnoOr<std::vector<std::string>> names(Ino ino) const;

 private:
  const InodeTable& inodes_;
  const PendingFiles& pending_;
  const ContentFetcher& fetcher_;
  const ExtensionCalls& calls_;
  const RefusalSentences& refusals_;
  const UploadedContents& landed_;
};

}  // namespace ostrel::host
