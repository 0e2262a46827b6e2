#pragma once

#include <string>
#include <vector>

#include "host/listing/listing.hpp"

namespace ostrel::testing {

// What the kernel was told, in order.
class RecordingNotifier final : public host::KernelNotifier {
 public:
  void entryChanged(host::Ino, const std::string& name) override { entries.push_back(name); }
  void inodeChanged(host::Ino ino) override { inodes.push_back(ino); }
  std::vector<std::string> entries;
  std::vector<host::Ino> inodes;
};

}  // namespace ostrel::testing
