/*
 * Maps the first command-line word of ostrel-fphost to one of five subcommand functions through a
 * constant table, and passes the remaining words on. Help and version are answered before the
 * table is searched. No words, or an unknown word, prints usage to standard error with exitUsage.
 * Each subcommand's exit status is returned unchanged by dispatch.
 */
#include "host/commands.hpp"

#include <array>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/call/call.hpp"
#include "host/call/run.hpp"
#include "host/desktop/desktop_notifier.hpp"
#include "host/desktop/session_bus_notifications.hpp"
#include "host/exit_status.hpp"
#include "host/daemon/domain_state.hpp"
#include "host/commands/evict_command.hpp"
#include "host/daemon/serve_loop.hpp"
#include "host/commands/status_report.hpp"
#include "host/commands/stop_command.hpp"
#include "ostrel_version.hpp"

namespace ostrel::host {

namespace {

using Subcommand = int (*)(std::span<const std::string> words);

// call reads its requests from standard input and writes replies and logs to the standard output
// and error streams.
int callCommand(std::span<const std::string> words) { return call::run(words, std::cin, std::cout, std::cerr); }

int serveCommand(std::span<const std::string> words) {
#ifdef OSTREL_FPHOST_MOUNTS
  // One session-bus connection tells the user about every domain.
  desktop::DesktopNotifier notifier(std::make_unique<desktop::SessionBusNotifications>());
  // Each mounted domain gets a notice sink named by its display name, or by its identifier when
  // that name is empty, and all of them share the one notifier. The factory captures notifier by
  // reference, so it is valid only while serveCommand runs.
  MountFactory factory = [&notifier](const platform::fileprovider::Domain& domain, MountSettings settings) {
    settings.notices = notifier.sinkFor(domain.displayName.empty() ? domain.identifier : domain.displayName);
    return makeDomainMount(domain, std::move(settings));
  };
  return runServe(words, factory, std::cerr);
#else
  (void)words;
  std::cerr << "ostrel-fphost serve: this build cannot mount folders\n";
  // Builds without OSTREL_FPHOST_MOUNTS still accept the serve word but refuse it with
  // exitUnavailable, whatever the arguments.
  return exitUnavailable;
#endif
}

int statusCommand(std::span<const std::string> words) {
  // Any argument at all is a usage error.
  if (!words.empty()) {
    std::cerr << "ostrel-fphost status: takes no arguments\nusage:\n    ostrel-fphost status\n";
    return exitUsage;
  }
  try {
    // The report is read from the state folder, so status works without a running serve; a failed
    // read becomes exitServeFailed.
    std::cout << statusReport(serveStateFolder()) << "\n";
    return exitOk;
  } catch (const std::exception& error) {
    std::cerr << "ostrel-fphost status: " << error.what() << "\n";
    return exitServeFailed;
  }
}

int evictCommand(std::span<const std::string> words) { return runEvict(words, std::cout, std::cerr); }

int stopCommand(std::span<const std::string> words) { return runStop(words, std::cout, std::cerr); }

// Pairs a subcommand word with the function that runs it.
struct Entry {
  std::string_view name;
  Subcommand run;
};

// Every subcommand the host has.
constexpr std::array<Entry, 5> subcommands{{
    {"call",   callCommand},
    {"evict",  evictCommand},
    {"serve",  serveCommand},
    {"status", statusCommand},
    {"stop",   stopCommand},
}};

// The synopsis lines of call, serve, evict and stop come from their own constants. The rest of the
// text is written here and must be kept in step with the exit statuses the subcommands actually
// return.
void usage(std::ostream& out) {
  out << "usage:\n"
      << call::callSynopsis
      << serveSynopsis
      << "    mounts each registered domain at DIR/<display name> (default $HOME/CloudStorage)\n"
      << "    and answers ostrel-fpctl on $XDG_RUNTIME_DIR/ostrel/fphost.sock until SIGINT or SIGTERM\n"
      << "  ostrel-fphost status\n"
      << "    prints the registered domains with the files still on their way into the vault,\n"
      << "    as one JSON object\n"
      << evictSynopsis
      << "    frees the cached copies of \"Cloud only\" files in a mounted folder, and prints\n"
      << "    what it did with each as one JSON object\n"
      << stopSynopsis
      << "    stops the running serve however it was started, as SIGTERM does, and waits until it is gone\n"
      << "  ostrel-fphost --version\n"
      << "\n"
      << "Each call prints one JSON object on standard output; logs go to standard error.\n"
      << "exit status: 0 every call completed without error, 1 a call's completion carried\n"
      << "an error, 64 usage error, 69 subcommand not available in this build;\n"
      << "serve: 0 stopped by a signal, 71 could not set up, 75 another serve is already listening;\n"
      << "evict: 0 every copy freed or not there, 1 a path refused, 69 no host answers;\n"
      << "stop: 0 stopped or none running, 1 still running after 30 s\n";
}

}  // namespace

int dispatch(int argc, char** argv) {
  // argv[0], the program name, is skipped when present, and an argc of 0 yields no words.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (words.empty()) {
    usage(std::cerr);
    return exitUsage;
  }
  // Help goes to standard output with status 0, unlike the usage printed on errors.
  if (words.front() == "--help" || words.front() == "-h" || words.front() == "help") {
    usage(std::cout);
    return exitOk;
  }
  if (words.front() == "--version") {
    std::cout << "ostrel-fphost " << version << "\n";
    return exitOk;
  }
  for (const Entry& entry : subcommands) {
    // The matched word is dropped, so each subcommand sees only its own arguments; names must
    // match exactly, with no prefixes.
    if (entry.name == words.front()) return entry.run(std::span<const std::string>(words).subspan(1));
  }
  std::cerr << "ostrel-fphost: unknown subcommand \"" << words.front() << "\"\n";
  usage(std::cerr);
  return exitUsage;
}

}  // namespace ostrel::host
