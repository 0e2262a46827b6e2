#include "host/tree/vault_edits.hpp"

#include "extension/bridge/bridge_error.hpp"
#include "extension/items/vault_file_item.hpp"
#include "host/vault/host_error.hpp"
#include "host/vault/safe_name.hpp"
#include "host/vault/vault_items.hpp"
#include "host/template_item.hpp"
#include "platform/fileprovider/content_type.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;

namespace {

// Whether an error leaves open whether the companion app did what it was
// asked: a deadline that passed (the transport's own or a 408), or a reply
// that could not be read, came after the request may have been carried out.
// Every other error is an answer: a refusal, a missing item, an app that is
// not there.
bool unsettled(const fp::Error& error) {
  if (error.domain != fp::bridgeErrorDomain) return false;
  // The extension hands bridge errors over as their kind's number plus one.
  auto kind = [](BridgeError::Kind k) { return static_cast<std::int64_t>(k) + 1; };
  if (error.code == kind(BridgeError::Kind::malformed)) return true;
  return error.code == kind(BridgeError::Kind::http) && error.localizedDescription &&
         error.localizedDescription->find("(408)") != std::string::npos;
}

}  // namespace

VaultEdits::VaultEdits(ExtensionCalls& calls, ListingCache& listings, InodeTable& inodes, RefusalSentences& refusals,
                       std::chrono::milliseconds answerBound)
    : calls_(calls), listings_(listings), inodes_(inodes), refusals_(refusals), waits_(answerBound) {}

fp::ItemCapabilities VaultEdits::capabilitiesOf(Ino ino) {
  if (ino != InodeTable::rootIno) {
    auto item = inodes_.item(ino);
    return item ? item->capabilities().value_or(fp::ItemCapabilities{}) : fp::ItemCapabilities{};
  }
  {
    std::lock_guard lock(mutex_);
    if (rootCapabilities_) return *rootCapabilities_;
  }
  // The root is no listed item; the extension describes it.
  auto root = calls_.item(std::string(fp::rootContainer));
  if (!root || !*root.value) return fp::ItemCapabilities{};
  auto found = (*root.value)->capabilities().value_or(fp::ItemCapabilities{});
  std::lock_guard lock(mutex_);
  rootCapabilities_ = found;
  return found;
}

int VaultEdits::refuseUnlessAdding(Ino parent) {
  auto item = inodes_.item(parent);
  if (parent != InodeTable::rootIno && asVaultFile(item)) return ENOTDIR;
  return capabilitiesOf(parent).contains(fp::ItemCapability::allowsWriting) ? 0 : EACCES;
}

int VaultEdits::createFolder(const std::string& container, const std::string& name, fp::ItemPtr& folder) {
  if (waits_.overdue()) {
    refusals_.keep(container, name,
                   "Ostrel has not answered an earlier change yet, so the folder \u201C" + name +
                       "\u201D was not made. Try again in a moment.");
    return EAGAIN;
  }
  auto asked = waits_.run(
      [this, request = TemplateItem("", container, name, std::string(fp::contentType::folder))] {
        return calls_.create(request, std::nullopt);
      },
      [this](const BoundedWait::Answer&) {
        // Made or not, the next listing of its folder tells.
        calls_.forgetEnumerators();
      });
  if (!asked || (!asked->value && unsettled(*asked->error))) {
    platform::providerLog().info("new folder \"{}\" not confirmed yet", loggedName(name));
    refusals_.keep(container, name,
                   "Ostrel did not confirm making the folder \u201C" + name +
                       "\u201D, so it may still appear once Ostrel answers again.");
    calls_.forgetEnumerators();
    return EIO;
  }
  auto& created = *asked;
  if (created) {
    folder = *created.value;
    refusals_.clear(container);
    return 0;
  }
  std::string sentence = sentenceOf(*created.error);
  platform::providerLog().log(isTrashFolderName(name) ? spdlog::level::debug : spdlog::level::err,
                              "new folder \"{}\" refused: {}", loggedName(name), loggedName(sentence));
  refusals_.keep(container, name, sentence);
  return errnoFor(*created.error, Asked::changing);
}

int VaultEdits::remove(const std::string& container, const Child& child) {
  const fp::ItemPtr& item = child.item;
  if (auto error = calls_.remove(item->itemIdentifier(), item->itemVersion().value_or(fp::ItemVersion{}))) {
    // The extension refuses every deletion, mostly without a word of why.
    const bool said = error->localizedDescription && !error->localizedDescription->empty();
    const std::string sentence = said ? sentenceOf(*error) : refusalSentence(Refusal::removingVaultItem, child.name);
    platform::providerLog().info("\"{}\" was not removed: {}", loggedName(child.name), loggedName(sentence));
    refusals_.keep(item->itemIdentifier(), child.name, sentence);
    return EPERM;
  }
  listings_.drop(container, child.name);
  return 0;
}

void VaultEdits::moveUnsettled(const Child& child, const fp::Error* error) {
  const std::string sentence = "Ostrel did not confirm moving \u201C" + child.name +
                               "\u201D, so the move may still happen: the folder shows where the file is "
                               "once Ostrel answers again.";
  platform::providerLog().info("\"{}\" may still be moved: {}", loggedName(child.name),
                               error ? loggedName(sentenceOf(*error)) : std::string("no answer yet"));
  refusals_.keep(child.item->itemIdentifier(), child.name, sentence);
  // Both folders are listed afresh at the next change check, whatever the
  // companion app did meanwhile.
  calls_.forgetEnumerators();
}

void VaultEdits::lateMove(const std::string& from, const Child& child, const BoundedWait::Answer& moved) {
  if (!moved && unsettled(*moved.error)) return;  // its sentence stands
  if (moved) {
    refusals_.clear(child.item->itemIdentifier());
    platform::providerLog().info("moved \"{}\" from {} after all", loggedName(child.name), loggedName(from));
  } else {
    std::string sentence = sentenceOf(*moved.error);
    platform::providerLog().info("\"{}\" was not moved: {}", loggedName(child.name), loggedName(sentence));
    refusals_.keep(child.item->itemIdentifier(), child.name, sentence);
  }
  // The kernel was told it failed: the change check shows where it is.
  calls_.forgetEnumerators();
}

VaultEdits::Moved VaultEdits::move(const std::string& from, const Child& child, const std::string& to,
                                   const std::string& newName) {
  const fp::ItemPtr& item = child.item;
  if (waits_.overdue()) {
    // An earlier change still waits for the companion app; this one would
    // queue behind it while the kernel holds both folders.
    const std::string sentence = "Ostrel has not answered an earlier change yet, so \u201C" + child.name +
                                 "\u201D was not moved. Try again in a moment.";
    refusals_.keep(item->itemIdentifier(), child.name, sentence);
    return Moved{.error = EAGAIN};
  }
  fp::ItemFields changed{};
  if (from != to) changed |= fp::ItemField::parentItemIdentifier;
  if (child.name != newName) changed |= fp::ItemField::filename;
  auto asked = waits_.run(
      [this, proposed = TemplateItem(item->itemIdentifier(), to, newName, item->contentType()),
       version = item->itemVersion().value_or(fp::ItemVersion{}), changed] {
        return calls_.modify(proposed, version, changed);
      },
      [this, from, child](const BoundedWait::Answer& late) { lateMove(from, child, late); });
  if (!asked) {
    moveUnsettled(child, nullptr);
    return Moved{.error = EIO, .unsettled = true};
  }
  auto& moved = *asked;
  if (!moved && unsettled(*moved.error)) {
    moveUnsettled(child, &*moved.error);
    return Moved{.error = EIO, .unsettled = true};
  }
  if (!moved) {
    std::string sentence = sentenceOf(*moved.error);
    platform::providerLog().info("\"{}\" was not moved: {}", loggedName(child.name), loggedName(sentence));
    refusals_.keep(item->itemIdentifier(), child.name, sentence);
    return Moved{.error = errnoFor(*moved.error, Asked::changing)};
  }
  refusals_.clear(item->itemIdentifier());
  platform::providerLog().info("moved \"{}\" to {}", loggedName(child.name), loggedName(to));
  // Shown where the user put it until the next listing shows where the
  // companion app keeps it.
  listings_.drop(from, child.name);
  listings_.place(to, Child{.name = newName, .ino = child.ino, .item = item}, false);
  calls_.forgetEnumerators();
  return Moved{};
}

}  // namespace ostrel::host
