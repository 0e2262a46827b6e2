#include "platform/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace ostrel::platform {

namespace {

// Standard error is the journal when systemd runs the process as a service
// and says so in JOURNAL_STREAM ("device:inode" of the stream it gave).
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && device == st.st_dev && inode == st.st_ino;
}

// "<3>" and so on: the journal takes a line's priority from it, so
// journalctl -p err finds the errors.
class JournalPriority final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& out) override {
    static constexpr const char* priorities[] = {"<7>", "<7>", "<6>", "<4>", "<3>", "<2>", "<6>"};
    std::string_view priority = priorities[static_cast<int>(message.level)];
    out.append(priority.data(), priority.data() + priority.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<JournalPriority>(); }
};

}  // namespace

spdlog::logger& providerLog() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto made = std::make_shared<spdlog::logger>(std::string(logSubsystem) + "." + logCategory, sink);
    const std::string line = std::string(logSubsystem) + " [" + logCategory + "] %l: %v";
    if (stderrIsJournal()) {
      // The journal stamps each line itself.
      auto formatter = std::make_unique<spdlog::pattern_formatter>();
      formatter->add_flag<JournalPriority>('*').set_pattern("%*" + line);
      made->set_formatter(std::move(formatter));
    } else {
      made->set_pattern("%Y-%m-%d %H:%M:%S.%e " + line);
    }
    made->set_level(spdlog::level::info);
    return made;
  }();
  return *logger;
}

}  // namespace ostrel::platform
