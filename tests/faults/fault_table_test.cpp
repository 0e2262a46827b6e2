// Faults found by trying to break the folder, each a row: the fault, the
// moment it strikes, and what the user must see afterwards. Every row runs
// against the real binaries on a real mount.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/host_serve/e2e_session.hpp"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

// A session whose companion app streams drops, as big files go; its
// helpers are protected, and the rows reach them through this.
struct Rows : E2eSession {
  std::vector<std::string> companionWords() const override { return {"--seed", "demo", "--stream-ingest"}; }
  std::string folderPrefix() const override { return "faults-"; }

  static void hostKilled(Rows& s) {
    ASSERT_NO_FATAL_FAILURE(s.crashAndRestart());
    EXPECT_EQ(readAll(s.at("Device only/Welcome.txt")), "Welcome to your Ostrel vault.\n");
    EXPECT_EQ(s.tool("register")["alreadyPresent"], true);
  }

  static void mountPointBlocked(Rows& s) {
    s.stopHost();
    ASSERT_TRUE(eventually([&] { return !mounted(s.mountPoint()); }));
    fs::remove(s.mountPoint());
    std::ofstream(s.mountPoint()) << "in the way";
    EXPECT_EQ(s.tool("status")["registered"], true);
    json listed = s.ask({{"op", "getDomains"}});
    ASSERT_EQ(listed["domains"].size(), 1u) << listed;
    EXPECT_EQ(listed["domains"][0]["mounted"], false) << listed;
    EXPECT_NE(listed["domains"][0]["error"].value("description", "").find(s.mountPoint().string()), std::string::npos)
        << listed;
    json signalled = s.ask({{"op", "signalEnumerator"}, {"domain", {{"identifier", "ostrel"}}}, {"container", "x"}});
    EXPECT_EQ(signalled["error"]["code"], EAGAIN) << "a signal to a domain that is not mounted is no success";
    // Once the cause is gone the host mounts it by itself.
    fs::remove(s.mountPoint());
    ASSERT_TRUE(eventually([&] { return mounted(s.mountPoint()); }, 60s)) << readAll(s.hostLog());
    EXPECT_EQ(s.ask({{"op", "getDomains"}})["domains"][0]["mounted"], true);
  }

  static void detachedFromOutside(Rows& s) {
    ASSERT_EQ(run("fusermount3 -u -z " + quoted(s.mountPoint())).status, 0);
    ASSERT_TRUE(eventually([&] { return mounted(s.mountPoint()) && fs::exists(s.at("Device only/Welcome.txt")); },
                           30s))
        << readAll(s.hostLog());
    EXPECT_EQ(readAll(s.at("Device only/Welcome.txt")), "Welcome to your Ostrel vault.\n");
  }

  static void fifoAtHandshake(Rows& s) {
    ASSERT_TRUE(fs::exists(s.at("Cloud only/Report.txt")));  // listed while the handshake was whole
    fs::remove(s.handshakePath());
    ASSERT_EQ(::mkfifo(s.handshakePath().c_str(), 0600), 0);
    Outcome cat = run("cat " + quoted(s.at("Cloud only/Report.txt")) + " 2>&1", 60);
    EXPECT_NE(cat.status, 0);
    EXPECT_NE(cat.status, 124) << "the read waited for the FIFO";
    pid_t host = listenerOf(s.socket());
    ::kill(host, SIGTERM);
    EXPECT_TRUE(eventually([&] { return exited(host); }, 30s)) << "SIGTERM no longer stops the host";
    fs::remove(s.handshakePath());
  }

  static void killedWhileWriting(Rows& s) {
    const fs::path dropped = s.at("Device only/partial.bin");
    fs::path big = s.source("partial.bin", "");
    ASSERT_EQ(run("head -c 67108864 /dev/zero > " + quoted(big)).status, 0);
    // A writer that keeps the file open, writing, when the host dies.
    const fs::path go = s.dir_ / "go";
    std::ofstream(s.dir_ / "writer.py") << "import os, sys, time\nf = open(sys.argv[1], 'wb')\n"
                                           "f.write(open(sys.argv[2], 'rb').read()); f.flush()\n"
                                           "while not os.path.exists(sys.argv[3]): time.sleep(0.02)\n";
    FILE* writer = ::popen(("timeout 60 python3 " + quoted(s.dir_ / "writer.py") + " " + quoted(dropped) + " " +
                            quoted(big) + " " + quoted(go) + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(eventually([&] {
      struct stat st {};
      return ::stat(dropped.c_str(), &st) == 0 && st.st_size > (1 << 20);
    }));
    ASSERT_NO_FATAL_FAILURE(s.crashAndRestart());
    std::ofstream{go};
    ::pclose(writer);

    EXPECT_EQ(xattr(dropped, "user.ostrel.status"), "interrupted");
    EXPECT_NE(xattr(dropped, "user.ostrel.error").value_or("").find("did not finish"), std::string::npos);
    const std::string kept = readAll(dropped);
    EXPECT_GT(kept.size(), 1u << 20);
    EXPECT_EQ(s.tool("signal")["ok"], true);
    // Nothing is sent while it waits, whatever the signal: what reaches the
    // vault is only what the rename hands over.
    EXPECT_EQ(xattr(dropped, "user.ostrel.status"), "interrupted");
    EXPECT_TRUE(s.vaultFilesNamed("device-only", "partial.bin").empty());
    EXPECT_EQ(s.hostStatus()["domains"][0]["excluded"][0]["state"], "interrupted");

    ASSERT_EQ(::rename(dropped.c_str(), s.at("Device only/partial-kept.bin").c_str()), 0);
    auto id = s.vaultIdOf(s.at("Device only/partial-kept.bin"), 60s);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(s.blob(*id).size(), kept.size());
  }

  // The files of downloads under way, which only a running host may leave.
  std::vector<fs::path> partialDownloads() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_ / "XDG_CACHE_HOME" / "ostrel" / "ostrel.downloads", ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) found.push_back(it->path());
    }
    return found;
  }

  static void killedDuringADownload(Rows& s) {
    const fs::path file = s.at("Cloud only/far.bin");
    const std::string bytes(16 << 20, 'f');
    ASSERT_EQ(run("cp " + quoted(s.source("far.bin", bytes)) + " " + quoted(file)).status, 0);
    ASSERT_TRUE(s.vaultIdOf(file, 60s).has_value());
    ASSERT_TRUE(s.partialDownloads().empty()) << "a file kept only in the cloud has no copy here";
    // A reader that took the head and stays: the download waits, half done.
    int reader = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    char head[4096];
    ASSERT_EQ(::read(reader, head, sizeof head), static_cast<ssize_t>(sizeof head));
    ASSERT_TRUE(eventually([&] { return !s.partialDownloads().empty(); }));
    ASSERT_NO_FATAL_FAILURE(s.crashAndRestart());
    ::close(reader);

    EXPECT_EQ(s.partialDownloads(), std::vector<fs::path>{}) << "the killed host's download was left behind";
    EXPECT_EQ(readAll(file), bytes);
  }

  static void killedAfterTheVaultStoredAnUpload(Rows& s) {
    for (const char* path : {"/vault/finder/ingest", "/vault/finder/ingest-stream"}) {
      ASSERT_EQ(s.control("/test/fault", {{"path", path}, {"holdReplyMs", 10000}}).value("ok", false), true);
    }
    const fs::path dropped = s.at("Device + Cloud/stored.bin");
    ASSERT_EQ(run("cp " + quoted(s.source("stored.bin", std::string(300000, 's'))) + " " + quoted(dropped)).status, 0);
    ASSERT_TRUE(eventually([&] { return !s.vaultFilesNamed("device-and-cloud", "stored.bin").empty(); }, 30s));
    ASSERT_EQ(xattr(dropped, "user.ostrel.status"), "uploading");
    s.control("/test/faults/clear", json::object());
    ASSERT_NO_FATAL_FAILURE(s.crashAndRestart());

    ASSERT_TRUE(eventually([&] { return s.hostStatus()["domains"][0]["pending"].empty(); }, 60s))
        << s.hostStatus() << "\n" << readAll(s.hostLog());
    auto id = s.vaultIdOf(dropped, 30s);
    ASSERT_TRUE(id.has_value()) << xattr(dropped, "user.ostrel.status").value_or("none");
    EXPECT_EQ(s.vaultFilesNamed("device-and-cloud", "stored.bin").size(), 1u) << "sent a second time";
    json status = s.hostStatus()["domains"][0];
    EXPECT_EQ(status["excluded"], json::array()) << status;
    EXPECT_EQ(readAll(dropped).size(), 300000u);
  }

  // Many readers of "Cloud only" files waiting on a companion app that
  // holds back every answer for longer than the checks below may take (its
  // fault control rather than SIGSTOP: a stopped app may also lose requests
  // it was in the middle of, which would only make this row slower).
  static void companionHangs(Rows& s) {
    std::vector<fs::path> cloud{s.at("Cloud only/Report.txt")};
    for (int i = 0; i < 4; ++i) {
      const std::string name = "hang-" + std::to_string(i) + ".txt";
      ASSERT_EQ(s.control("/test/files/add", {{"filename", name}, {"residency", "cloud-only"},
                                              {"contentBase64", "aGVsZCBiYWNrCg=="}})  // "held back"
                    .value("ok", false),
                true);
      cloud.push_back(s.at("Cloud only/" + name));
    }
    for (const auto& file : cloud) ASSERT_TRUE(eventually([&] { return fs::exists(file); }, 30s)) << file;
    // What stays answerable: a listed folder and a file already read.
    const fs::path cached = s.at("Device + Cloud/Budget.csv");
    const std::string budget = readAll(cached);
    ASSERT_FALSE(budget.empty());
    ASSERT_TRUE(eventually([&] { return xattr(cached, "user.ostrel.status") == "downloaded"; }, 30s));

    // Below the bridge's 60 s, so the readers get their bytes in the end.
    ASSERT_EQ(s.control("/test/fault", {{"path", "*"}, {"delayMs", 40000}}).value("ok", false), true);
    std::vector<pid_t> readers;
    struct Reap {
      std::vector<pid_t>& readers;
      ~Reap() {
        for (pid_t reader : readers) stopAndWait(reader, SIGKILL);
      }
    } reap{readers};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (int i = 0; i < 40; ++i) {
      std::string file = cloud[static_cast<std::size_t>(i) % cloud.size()].string();
      char* argv[] = {const_cast<char*>("cat"), file.data(), nullptr};
      pid_t reader = -1;
      ASSERT_EQ(::posix_spawnp(&reader, "cat", &quiet, nullptr, argv, environ), 0);
      readers.push_back(reader);
    }
    posix_spawn_file_actions_destroy(&quiet);
    auto opening = [](pid_t reader) {
      return readAll("/proc/" + std::to_string(reader) + "/syscall").starts_with(std::to_string(SYS_openat) + " ");
    };
    ASSERT_TRUE(eventually([&] { return std::all_of(readers.begin(), readers.end(), opening); }, 30s))
        << "the readers did not all wait in their open";

    // Each well within the delay: none of these waits on the companion app.
    Outcome listed = run("ls -l " + quoted(s.at("Cloud only")), 20);
    EXPECT_EQ(listed.status, 0) << "ls of a listed folder waited on the companion app";
    EXPECT_NE(listed.output.find("Report.txt"), std::string::npos) << listed.output;
    EXPECT_EQ(run("stat " + quoted(cached), 20).status, 0);
    Outcome read = run("cat " + quoted(cached), 20);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.output, budget);
    const fs::path copied = s.at("Device only/during the hang.txt");
    EXPECT_EQ(run("cp " + quoted(s.source("during the hang.txt", "written while it hung\n")) + " " + quoted(copied),
                  20)
                  .status,
              0);
    EXPECT_TRUE(std::all_of(readers.begin(), readers.end(), opening)) << "a reader ended before the app answered";

    // Once it answers, the readers get their bytes and the copy lands.
    s.control("/test/faults/clear", json::object());
    for (pid_t reader : readers) {
      int status = -1;
      bool ended = eventually([&] { return ::waitpid(reader, &status, WNOHANG) == reader; }, 120s);
      ASSERT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "reader " << reader << "\n" << readAll(s.hostLog());
    }
    readers.clear();
    EXPECT_EQ(readAll(s.at("Cloud only/hang-0.txt")), "held back\n");
    EXPECT_TRUE(s.vaultIdOf(copied, 60s).has_value()) << readAll(s.hostLog());
  }

  // The bridge gives up after 60 s; the requests after that one must not
  // wait as long again.
  static void companionStopsAnswering(Rows& s) {
    const fs::path first = s.at("Cloud only/Report.txt");
    const fs::path second = s.at("Cloud only/Archive/Old letters.txt");
    ASSERT_TRUE(fs::exists(second));  // both folders listed
    ASSERT_EQ(s.control("/test/fault", {{"path", "*"}, {"delayMs", 70000}}).value("ok", false), true);
    Outcome given = run("cat " + quoted(first) + " 2>&1", 100);
    EXPECT_NE(given.status, 0) << given.output;
    EXPECT_NE(given.status, 124) << "the open outlived the bridge's deadline";

    Outcome refused = run("cat " + quoted(second) + " 2>&1", 20);
    EXPECT_NE(refused.status, 124) << "the next open waited on the companion app again";
    EXPECT_NE(refused.output.find(std::strerror(EHOSTDOWN)), std::string::npos) << refused.output;
    EXPECT_TRUE(eventually([&] { return s.hostStatus()["domains"][0]["reachable"] == false; }, 30s))
        << s.hostStatus();

    s.control("/test/faults/clear", json::object());
    EXPECT_TRUE(eventually([&] { return run("cat " + quoted(second), 20).output.starts_with("Dear reader"); }, 120s))
        << readAll(s.hostLog());
    EXPECT_TRUE(eventually([&] { return s.hostStatus()["domains"][0]["reachable"] == true; }, 30s));
  }

  static void vaultFileTakesTheName(Rows& s) {
    // Held open, so it is sent only once the vault has a file of its name.
    const fs::path dropped = s.at("Device only/clash.txt");
    int writer = ::open(dropped.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "from the folder", 15), 15);
    json stored = s.companion("POST", "/vault/finder/ingest",
                              {{"filename", "clash.txt"}, {"residency", "device-only"},
                               {"contentBase64", "ZnJvbSB0aGUgdmF1bHQ="}});  // "from the vault"
    ASSERT_FALSE(stored.contains("error")) << stored;
    ::close(writer);

    // Refused, since the name is taken: it moves beside the vault's file
    // instead of hiding behind it.
    fs::path aside;
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(s.at("Device only"), ec)) {
        if (entry.path().filename().string().rfind("clash.txt (", 0) == 0) aside = entry.path();
      }
      return !aside.empty();
    }, 60s)) << s.hostStatus() << "\n" << readAll(s.hostLog());
    EXPECT_EQ(readAll(dropped), "from the vault");
    EXPECT_EQ(readAll(aside), "from the folder");
    EXPECT_EQ(xattr(aside, "user.ostrel.status"), "excluded");
    EXPECT_EQ(s.hostStatus()["domains"][0]["excluded"][0]["path"], "Device only/" + aside.filename().string());
    ASSERT_EQ(::unlink(aside.c_str()), 0);
    EXPECT_EQ(s.hostStatus()["domains"][0]["excluded"], json::array());
  }

  static void namesTheVaultCannotTake(Rows& s) {
    struct Name {
      std::string name;
      int expected;
    };
    const Name names[] = {
        {std::string(256, 'n'), ENAMETOOLONG}, {"line\nfeed", EINVAL}, {"carriage\rreturn", EINVAL},
        {"tab\there", EINVAL},                 {"escape\x1b[1m", EINVAL}, {"bad\xC0utf8", EILSEQ},
    };
    ASSERT_EQ(::close(::open(s.at("Device only/fine.txt").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    for (const auto& n : names) {
      const std::string shown = "\"" + n.name.substr(0, 20) + "\"";
      errno = 0;
      EXPECT_EQ(::open(s.at("Device only/" + n.name).c_str(), O_WRONLY | O_CREAT, 0644), -1) << shown;
      EXPECT_EQ(errno, n.expected) << "create " << shown;
      errno = 0;
      EXPECT_EQ(::mkdir(s.at("Cloud only/" + n.name).c_str(), 0755), -1) << shown;
      EXPECT_EQ(errno, n.expected) << "mkdir " << shown;
      errno = 0;
      EXPECT_EQ(::rename(s.at("Device only/fine.txt").c_str(), s.at("Device only/" + n.name).c_str()), -1) << shown;
      EXPECT_EQ(errno, n.expected) << "rename " << shown;
    }
    EXPECT_TRUE(fs::exists(s.at("Device only/fine.txt")));
    // Every line of the log is one line of text.
    for (unsigned char c : readAll(s.hostLog())) {
      ASSERT_TRUE(c >= 0x20 || c == '\n') << "a raw control byte " << int(c) << " in the log";
    }
  }

  static void hostileControlRequests(Rows& s) {
    json refused = s.ask({{"op", "addDomain"}, {"domain", {{"identifier", "evil\nname"}, {"displayName", "Evil"}}}});
    EXPECT_EQ(refused["error"]["code"], EINVAL) << refused;
    EXPECT_FALSE(fs::exists(s.mountPoint().parent_path() / "Evil"));
    EXPECT_FALSE(fs::exists(s.dir_ / "XDG_STATE_HOME" / "evil\nname"));
    auto tooLong = exchangeLine(s.socket(), R"({"op":"getDomains","pad":")" + std::string(2 << 20, 'x') + "\"}");
    ASSERT_TRUE(tooLong.has_value()) << "no reply to a request over the limit";
    EXPECT_EQ(json::parse(*tooLong)["error"]["code"], EMSGSIZE);
    EXPECT_EQ(s.ask({{"op", "getDomains"}})["domains"].size(), 1u);
  }

  static void streamedNameWithANul(Rows& s) {
    json shake = s.handshake();
    std::string command = "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-Ostrel-Sync-Token: " +
                          shake.value("token", std::string()) +
                          "' -H 'X-Ostrel-Filename: a%00b' -H 'X-Ostrel-Residency: device-only' --data-binary x "
                          "'http://127.0.0.1:" + std::to_string(shake.value("port", 0)) + "/vault/finder/ingest-stream'";
    EXPECT_EQ(run(command).output, "400");
    EXPECT_TRUE(s.vaultFilesNamed("device-only", "a").empty());
  }
};

struct Fault {
  const char* name;
  const char* moment;
  const char* expected;
  void (*inject)(Rows&);
};

const Fault faults[] = {
    {"HostKilled", "while mounted", "the next command starts a host that detaches the dead mount and serves",
     &Rows::hostKilled},
    {"MountPointBlocked", "when the host starts", "not mounted, with the reason; mounted once the cause is gone",
     &Rows::mountPointBlocked},
    {"DetachedFromOutside", "while mounted", "mounted again",
     &Rows::detachedFromOutside},
    {"FifoAtTheHandshake", "opening a file not downloaded yet", "the open fails at once; SIGTERM still stops the host",
     &Rows::fifoAtHandshake},
    {"HostKilledWhileWriting", "in the middle of a copy", "kept and visible as interrupted, sent only once renamed",
     &Rows::killedWhileWriting},
    {"HostKilledDuringADownload", "while a reader holds a file half downloaded",
     "no partial file is left once the host is back; the file reads whole",
     &Rows::killedDuringADownload},
    {"HostKilledDuringAnUpload", "after the vault stored it, before the host heard",
     "the stored file takes its place: no second copy, nothing hidden",
     &Rows::killedAfterTheVaultStoredAnUpload},
    {"VaultFileTakesTheName", "while a new file of that name waits to be sent",
     "refused, it moves beside the vault's file: in sight and removable", &Rows::vaultFileTakesTheName},
    {"NamesTheVaultCannotTake", "create, mkdir, rename", "ENAMETOOLONG, EINVAL or EILSEQ; the log stays text",
     &Rows::namesTheVaultCannotTake},
    {"HostileControlRequests", "on the control socket", "refused with a reply; nothing made",
     &Rows::hostileControlRequests},
    {"StreamedNameWithANul", "at the companion app's streaming ingest", "refused as the JSON ingest refuses it",
     &Rows::streamedNameWithANul},
    {"CompanionHangs", "while 40 opens of \"Cloud only\" files wait on it",
     "ls, stat, cat of a cached file and cp into \"Device only\" answer at once; once it answers, all work",
     &Rows::companionHangs},
    {"CompanionStopsAnswering", "past the bridge's deadline of an open",
     "that open fails; later ones fail at once with EHOSTDOWN until it answers, then work",
     &Rows::companionStopsAnswering},
};

// Named by its row in test output.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class Faults : public Rows, public ::testing::WithParamInterface<Fault> {};

TEST_P(Faults, AreSurvived) {
  const Fault& fault = GetParam();
  SCOPED_TRACE(std::string(fault.name) + " " + fault.moment + ": " + fault.expected);
  fault.inject(*this);
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<Fault>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace ostrel::testing
