#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::host {

struct LastError {
  std::string name{};  // the file or folder it was about
  std::string sentence{};
  std::chrono::system_clock::time_point at{};
};

// What is on its way to the vault: bytes the extension has read of the
// files being uploaded, and their whole size.
struct UploadBytes {
  std::size_t files = 0;
  std::int64_t done = 0;
  std::int64_t total = 0;
};

// What only the serving host knows of a domain, for `ostrel-fphost status`.
struct HostStatus {
  bool reachable = true;
  std::optional<LastError> lastError{};
  UploadBytes uploading{};
};

// Writes the domain's status into its state folder when it changed; used by
// one thread at a time (the mount's change checker).
class HostStatusFile {
 public:
  explicit HostStatusFile(std::filesystem::path stateFolder);
  void publish(const HostStatus& status);

 private:
  const std::filesystem::path file_;
  std::string written_{};
};

// What the serving host writes for a registered domain it cannot mount: the
// reason, kept beside the last error a mount left there. The mount's own
// status replaces it once the domain serves.
void publishNotMounted(const std::filesystem::path& stateFolder, const std::string& why);

// The keys `ostrel-fphost status` adds for the domain whose state folder
// this is: whether a host serves it, whether the companion app is
// reachable (null when no host serves it), the last error, and what is
// uploading; and, while the host cannot mount it, why ("notMounted"). A host that stopped leaves its last error; what it was doing
// is over.
void addHostStatus(const std::filesystem::path& stateFolder, nlohmann::json& domain);

}  // namespace ostrel::host
