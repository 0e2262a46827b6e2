// Runs the built tool as a user would, with no host to talk to.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Holds what the tool printed to standard output and how it ended. `exit` stays -1 when `popen`
// fails or when the child did not end through a normal exit, for example when a signal killed it.
struct Result {
  std::string stdoutText;
  int exit = -1;
};

// Wraps an argument in single quotes for `sh`. Each quote inside it becomes `'\''`, which closes
// the quoting, adds an escaped quote and reopens it, so `it's` becomes `'it'\''s'`.
std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (char ch : arg) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// Runs the command through the shell and reads only its standard output, in 4096-byte chunks,
// until end of file. Standard error is not captured.
Result runShell(const std::string& command) {
  Result result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.stdoutText.append(buffer, n);
  // `pclose` waits for the shell to finish, so the exit status is final before it is decoded.
  int status = ::pclose(pipe);
  result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// An empty runtime folder: no control socket, so no host answers.
const fs::path& runtimeFolder() {
  // Made once per process on first use. The process id in the name keeps test processes running
  // side by side from sharing a folder.
  static const fs::path runtime = [] {
    fs::path dir = fs::temp_directory_path() / ("fpctl-runtime-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
  }();
  return runtime;
}

// The `XDG_RUNTIME_DIR=` prefix sets the variable for this one command only. The tool therefore
// looks for its socket under the empty folder, while the test's own environment is left alone.
Result runTool(const std::vector<std::string>& args) {
  std::string command =
      "XDG_RUNTIME_DIR=" + quoted(runtimeFolder().string()) + " " + quoted(OSTREL_FPCTL);
  for (const auto& arg : args) command += " " + quoted(arg);
  return runShell(command);
}

// Exactly one line holding one JSON object, and nothing else.
json theOneLine(const Result& result) {
  const std::string& text = result.stdoutText;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The first newline must be the last byte, so the output is exactly one line. For "{}\n" the
  // size is 3 and the first newline is at index 2.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  // With exceptions off, bad JSON parses to a discarded value rather than throwing. `is_object`
  // then fails with the text shown, instead of the test aborting.
  json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(object.is_object()) << text;
  return object;
}

struct BinaryCase {
  std::string name;
  std::vector<std::string> args;
  json expected;
  int exit = 0;
};

// Lets gtest print a case by its name rather than by its raw bytes.
void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.name; }

class Binary : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(Binary, PrintsOneJsonLine) {
  Result result = runTool(GetParam().args);
  // Compares the whole object, so a missing or an extra key fails the case.
  EXPECT_EQ(theOneLine(result), GetParam().expected);
  EXPECT_EQ(result.exit, GetParam().exit);
}

// Each case expects the first argument quoted back verbatim in the error and exit 64. Matching is
// exact and case-sensitive, takes no prefixes, and does not skip options that come before the
// command. The last case passes a byte that is not valid UTF-8 and expects a replacement in the
// message rather than its removal.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, Binary,
    ::testing::Values(
        BinaryCase{"NoArguments", {},
                   {{"ok", false}, {"error", "usage: ostrel-fpctl <register|unregister|status|signal>"}},
                   64},
        BinaryCase{"DifferentlyCased", {"Register"},
                   {{"ok", false}, {"error", "unknown command 'Register'"}}, 64},
        BinaryCase{"Abbreviated", {"reg", "status"},
                   {{"ok", false}, {"error", "unknown command 'reg'"}}, 64},
        BinaryCase{"OptionBeforeTheCommand", {"--keep=dirty", "unregister"},
                   {{"ok", false}, {"error", "unknown command '--keep=dirty'"}}, 64},
        BinaryCase{"InvalidUtf8IsReplacedNotDropped", {"\xff" "x"},
                   {{"ok", false}, {"error", "unknown command '\xEF\xBF\xBDx'"}}, 64}),
    [](const auto& test) { return test.param.name; });

// No host lies beside the tool in the build folder, so none is started, and
// without a listing nothing is known about the registration.
TEST(BinaryWithoutHost, EveryCommandSaysTheListingFailedAndWhere) {
  // The path the tool is expected to name: the runtime folder, then `ostrel/fphost.sock`.
  const std::string socket = (runtimeFolder() / "ostrel" / "fphost.sock").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "x"}, {"signal"}, {"unregister", "--keep=dirty"}}) {
    // Labels any failure with the command word, because the loop body is shared.
    SCOPED_TRACE(args.front());
    Result result = runTool(args);
    json out = theOneLine(result);
    EXPECT_EQ(result.exit, 9);
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["code"], "list_failed");
    EXPECT_EQ(out["osCode"], 2);  // ENOENT: no socket
    // A missing `error` key yields an empty string, so the `find` checks fail instead of throwing.
    const std::string error = out.value("error", "");
    EXPECT_NE(error.find(socket), std::string::npos) << error;
    EXPECT_NE(error.find("ostrel-fphost serve"), std::string::npos) << error;
  }
}

TEST(BinaryRegister, FromTheBuildFolderIsRefusedNamingTheFolder) {
  // `canonical` resolves links, so the expected folder is the real one. For `/b/bin/ostrel-fpctl`
  // the message names `/b`, the executable's grandparent.
  fs::path exe = fs::canonical(OSTREL_FPCTL);
  json expected = {{"ok", false},
                   {"code", "not_in_applications"},
                   {"error",
                    "Ostrel must be in your Applications folder for the Ostrel folder in Finder to "
                    "work. It is currently in " +
                        exe.parent_path().parent_path().string() + "."}};
  Result result = runTool({"register"});
  EXPECT_EQ(theOneLine(result), expected);
  EXPECT_EQ(result.exit, 2);
  // Extra arguments do not change the refusal.
  EXPECT_EQ(theOneLine(runTool({"register", "--keep=dirty", "x"})), expected);
}

TEST(BinaryRegister, WithoutHostFailsAtOnceWithTheReason) {
  // Installed under a home Applications folder, so the host is asked.
  fs::path home = fs::temp_directory_path() / ("fpctl-home-" + std::to_string(::getpid()));
  // Mirrors an app bundle inside the home Applications folder.
  fs::path bin = home / "Applications" / "Ostrel.app" / "Contents" / "MacOS";
  fs::create_directories(bin);
  fs::copy_file(OSTREL_FPCTL, bin / "ostrel-fpctl", fs::copy_options::overwrite_existing);
  // HOME and XDG_RUNTIME_DIR both point at the fresh home, so no socket exists where the tool
  // looks.
  std::string command = "env HOME=" + quoted(home.string()) + " XDG_RUNTIME_DIR=" +
                        quoted(home.string()) + " " + quoted((bin / "ostrel-fpctl").string()) +
                        " register";
  Result result = runShell(command);
  // Removed as soon as the tool has exited, since the checks only need the captured output.
  fs::remove_all(home);

  json out = theOneLine(result);
  EXPECT_EQ(result.exit, 9);
  EXPECT_EQ(out["code"], "list_failed");
  EXPECT_EQ(out["osCode"], 2);  // ENOENT: no socket
  EXPECT_NE(out["error"].get<std::string>().find("ostrel-fphost serve"), std::string::npos);
}

}  // namespace
