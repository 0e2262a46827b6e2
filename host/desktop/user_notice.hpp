#pragma once

// What a mounted domain has to tell the user beyond an errno: the companion
// app's state as the tree learns it, and refusals of what the user did.

#include <functional>
#include <string>

namespace ostrel::host {

struct UserNotice {
  enum class Kind {
    unreachable,  // the companion app cannot serve; the sentence says why
    reachable,    // it answered; sent whenever that is learned, not only on a change
    dropRefused,  // a new file was refused for good or given up on
    moveRefused,  // a move was not accepted
  };
  Kind kind = Kind::reachable;
  std::string subject{};   // the file's name, for refusals
  std::string sentence{};  // the extension's sentence, unchanged

  static UserNotice unreachable(std::string sentence) { return {Kind::unreachable, {}, std::move(sentence)}; }
  static UserNotice reachable() { return {Kind::reachable, {}, {}}; }
  static UserNotice dropRefused(std::string name, std::string sentence) {
    return {Kind::dropRefused, std::move(name), std::move(sentence)};
  }
  static UserNotice moveRefused(std::string name, std::string sentence) {
    return {Kind::moveRefused, std::move(name), std::move(sentence)};
  }
};

// Called on request and worker threads with no lock of the caller held;
// must return at once.
using UserNoticeSink = std::function<void(const UserNotice&)>;

}  // namespace ostrel::host
