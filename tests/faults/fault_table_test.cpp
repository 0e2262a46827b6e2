// Faults found by trying to break the folder, each a row: the fault, the
// moment it strikes, and what the user must see afterwards. Every row runs
// against the real binaries on a real mount.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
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
  // The arguments the session starts the companion app with. --stream-ingest makes drops go
  // through /vault/finder/ingest-stream, which several rows hold or fake.
  std::vector<std::string> companionWords() const override { return {"--seed", "demo", "--stream-ingest"}; }
  std::string folderPrefix() const override { return "faults-"; }

  // The host is killed while mounted and restarted. The seeded file must read the same afterwards,
  // and registering again must report the domain as already present.
  static void hostKilled(Rows& s) {
    ASSERT_NO_FATAL_FAILURE(s.crashAndRestart());
    EXPECT_EQ(readAll(s.at("Device only/Welcome.txt")), "Welcome to your Ostrel vault.\n");
    EXPECT_EQ(s.tool("register")["alreadyPresent"], true);
  }

  static void mountPointBlocked(Rows& s) {
    // The mount point's folder is replaced by a regular file once the host has stopped and
    // unmounted, so the next host start cannot mount there.
    s.stopHost();
    ASSERT_TRUE(eventually([&] { return !mounted(s.mountPoint()); }));
    fs::remove(s.mountPoint());
    std::ofstream(s.mountPoint()) << "in the way";
    // The domain must stay registered though it cannot mount. getDomains must report it unmounted,
    // with an error description that names the mount point's path.
    EXPECT_EQ(s.tool("status")["registered"], true);
    json listed = s.ask({{"op", "getDomains"}});
    ASSERT_EQ(listed["domains"].size(), 1u) << listed;
    EXPECT_EQ(listed["domains"][0]["mounted"], false) << listed;
    EXPECT_NE(listed["domains"][0]["error"].value("description", "").find(s.mountPoint().string()), std::string::npos)
        << listed;
    // A signal to the unmounted domain must fail with EAGAIN rather than report success.
    json signalled = s.ask({{"op", "signalEnumerator"}, {"domain", {{"identifier", "ostrel"}}}, {"container", "x"}});
    EXPECT_EQ(signalled["error"]["code"], EAGAIN) << "a signal to a domain that is not mounted is no success";
    // Once the cause is gone the host mounts it by itself.
    fs::remove(s.mountPoint());
    // The wait allows 60 s for the host to retry the mount on its own once the file is removed.
    ASSERT_TRUE(eventually([&] { return mounted(s.mountPoint()); }, 60s)) << readAll(s.hostLog());
    EXPECT_EQ(s.ask({{"op", "getDomains"}})["domains"][0]["mounted"], true);
  }

  static void detachedFromOutside(Rows& s) {
    // fusermount3 -u -z lazily detaches the mount from outside the host. The host must mount again
    // by itself, shown by the seeded file being readable within 30 s.
    ASSERT_EQ(run("fusermount3 -u -z " + quoted(s.mountPoint())).status, 0);
    ASSERT_TRUE(eventually([&] { return mounted(s.mountPoint()) && fs::exists(s.at("Device only/Welcome.txt")); },
                           30s))
        << readAll(s.hostLog());
    EXPECT_EQ(readAll(s.at("Device only/Welcome.txt")), "Welcome to your Ostrel vault.\n");
  }

  static void fifoAtHandshake(Rows& s) {
    // The handshake is then replaced by a FIFO with mode 0600. An ordinary open for reading of a
    // FIFO blocks until a writer appears.
    ASSERT_TRUE(fs::exists(s.at("Cloud only/Report.txt")));  // listed while the handshake was whole
    fs::remove(s.handshakePath());
    ASSERT_EQ(::mkfifo(s.handshakePath().c_str(), 0600), 0);
    // The read is bounded at 60 s. A status of 124, the one timeout gives when it cuts a command
    // off, would mean the read waited on the FIFO, so the read must fail some other way.
    Outcome cat = run("cat " + quoted(s.at("Cloud only/Report.txt")) + " 2>&1", 60);
    EXPECT_NE(cat.status, 0);
    EXPECT_NE(cat.status, 124) << "the read waited for the FIFO";
    // The host is found as the listener on the control socket. After the FIFO episode it must
    // still end on SIGTERM within 30 s.
    pid_t host = listenerOf(s.socket());
    ::kill(host, SIGTERM);
    EXPECT_TRUE(eventually([&] { return exited(host); }, 30s)) << "SIGTERM no longer stops the host";
    // The FIFO is removed so that nothing after this row finds it in the handshake's place.
    fs::remove(s.handshakePath());
  }

  static void killedWhileWriting(Rows& s) {
    const fs::path dropped = s.at("Device only/partial.bin");
    fs::path big = s.source("partial.bin", "");
    // The source is 64 MiB of zeros (67108864 bytes), large enough that the copy is still open
    // when the host is killed.
    ASSERT_EQ(run("head -c 67108864 /dev/zero > " + quoted(big)).status, 0);
    // A writer that keeps the file open, writing, when the host dies.
    const fs::path go = s.dir_ / "go";
    std::ofstream(s.dir_ / "writer.py") << "import os, sys, time\nf = open(sys.argv[1], 'wb')\n"
                                           "f.write(open(sys.argv[2], 'rb').read()); f.flush()\n"
                                           "while not os.path.exists(sys.argv[3]): time.sleep(0.02)\n";
    // Arguments are destination, source and marker. timeout 60 ends the writer even if the marker
    // is never made.
    FILE* writer = ::popen(("timeout 60 python3 " + quoted(s.dir_ / "writer.py") + " " + quoted(dropped) + " " +
                            quoted(big) + " " + quoted(go) + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(writer, nullptr);
    // Waits until more than 1 MiB (1 << 20 bytes) has reached the dropped file, so the crash comes
    // while data is being written.
    ASSERT_TRUE(eventually([&] {
      struct stat st {};
      return ::stat(dropped.c_str(), &st) == 0 && st.st_size > (1 << 20);
    }));
    ASSERT_NO_FATAL_FAILURE(s.crashAndRestart());
    // Making the marker lets the writer close and exit, and pclose waits for it. This happens only
    // after the restart, so the file was still open when the host died.
    std::ofstream{go};
    ::pclose(writer);

    // After the restart, the partial file is kept, marked interrupted, with an error saying it did
    // not finish. Its content is whatever had arrived, more than 1 MiB.
    EXPECT_EQ(xattr(dropped, "user.ostrel.status"), "interrupted");
    EXPECT_NE(xattr(dropped, "user.ostrel.error").value_or("").find("did not finish"), std::string::npos);
    const std::string kept = readAll(dropped);
    EXPECT_GT(kept.size(), 1u << 20);
    EXPECT_EQ(s.tool("signal")["ok"], true);
    // Nothing is sent while it waits, whatever the signal: what reaches the
    // vault is only what the rename hands over.
    EXPECT_EQ(xattr(dropped, "user.ostrel.status"), "interrupted");
    // No vault file of that name exists, and the host's status lists it first among the excluded,
    // with state interrupted.
    EXPECT_TRUE(s.vaultFilesNamed("device-only", "partial.bin").empty());
    EXPECT_EQ(s.hostStatus()["domains"][0]["excluded"][0]["state"], "interrupted");

    // A rename within "Device only" is what hands the partial file over. The vault's blob must
    // then have exactly the size that was kept.
    ASSERT_EQ(::rename(dropped.c_str(), s.at("Device only/partial-kept.bin").c_str()), 0);
    auto id = s.vaultIdOf(s.at("Device only/partial-kept.bin"), 60s);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(s.blob(*id).size(), kept.size());
  }

  // The files of downloads under way, which only a running host may leave.
  std::vector<fs::path> partialDownloads() const {
    // Walks the downloads folder under the test's XDG_CACHE_HOME with an error code instead of
    // exceptions. A missing folder, or one that fails partway, ends the walk with what was found
    // so far.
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
    // A 16 MiB file of 'f' bytes (16 << 20) is copied into "Cloud only". Once it has a vault id,
    // no copy of it may remain here.
    const std::string bytes(16 << 20, 'f');
    ASSERT_EQ(run("cp " + quoted(s.source("far.bin", bytes)) + " " + quoted(file)).status, 0);
    ASSERT_TRUE(s.vaultIdOf(file, 60s).has_value());
    ASSERT_TRUE(s.partialDownloads().empty()) << "a file kept only in the cloud has no copy here";
    // A reader that took the head and stays: the download waits, half done.
    int reader = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    char head[4096];
    // Reading exactly the first 4096 bytes starts a download. The descriptor stays open, and the
    // row waits until a file appears in the downloads area before crashing the host.
    ASSERT_EQ(::read(reader, head, sizeof head), static_cast<ssize_t>(sizeof head));
    ASSERT_TRUE(eventually([&] { return !s.partialDownloads().empty(); }));
    ASSERT_NO_FATAL_FAILURE(s.crashAndRestart());
    ::close(reader);

    // After the restart, nothing may be left in the downloads area, and the file must read back
    // whole, all 16 MiB.
    EXPECT_EQ(s.partialDownloads(), std::vector<fs::path>{}) << "the killed host's download was left behind";
    EXPECT_EQ(readAll(file), bytes);
  }

  static void killedAfterTheVaultStoredAnUpload(Rows& s) {
    // Both ingest routes hold their reply for 10 s. The vault stores the upload, but the host has
    // not heard back when it is killed.
    for (const char* path : {"/vault/finder/ingest", "/vault/finder/ingest-stream"}) {
      ASSERT_EQ(s.control("/test/fault", {{"path", path}, {"holdReplyMs", 10000}}).value("ok", false), true);
    }
    const fs::path dropped = s.at("Device + Cloud/stored.bin");
    ASSERT_EQ(run("cp " + quoted(s.source("stored.bin", std::string(300000, 's'))) + " " + quoted(dropped)).status, 0);
    // The vault already lists the file while the folder still shows it as uploading, which is the
    // moment this row is about.
    ASSERT_TRUE(eventually([&] { return !s.vaultFilesNamed("device-and-cloud", "stored.bin").empty(); }, 30s));
    ASSERT_EQ(xattr(dropped, "user.ostrel.status"), "uploading");
    // Faults are cleared before the crash so the restarted host's requests are answered normally.
    s.control("/test/faults/clear", json::object());
    ASSERT_NO_FATAL_FAILURE(s.crashAndRestart());

    // Once nothing is pending, the file must carry a vault id, and exactly one vault copy must
    // exist. Nothing may be excluded, and all 300000 bytes must remain.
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
    // Report.txt plus four files added through the app's test route give five "Cloud only" targets
    // for the readers.
    std::vector<fs::path> cloud{s.at("Cloud only/Report.txt")};
    for (int i = 0; i < 4; ++i) {
      const std::string name = "hang-" + std::to_string(i) + ".txt";
      ASSERT_EQ(s.control("/test/files/add", {{"filename", name}, {"residency", "cloud-only"},
                                              {"contentBase64", "aGVsZCBiYWNrCg=="}})  // "held back"
                    .value("ok", false),
                true);
      cloud.push_back(s.at("Cloud only/" + name));
    }
    // Every added file must show in the folder before the delay starts, or the readers would not
    // reach an open that waits.
    for (const auto& file : cloud) ASSERT_TRUE(eventually([&] { return fs::exists(file); }, 30s)) << file;
    // move-0 is for the move that waits; move-1 is for the second move, which must not queue
    // behind it.
    for (const char* name : {"move-0.txt", "move-1.txt"}) {
      ASSERT_EQ(s.control("/test/files/add", {{"filename", name}, {"residency", "device-only"},
                                              {"contentBase64", "bW92ZWQK"}})  // "moved"
                    .value("ok", false),
                true);
      ASSERT_TRUE(eventually([&] { return fs::exists(s.at(std::string("Device only/") + name)); }, 30s)) << name;
    }
    // What stays answerable: a listed folder and a file already read.
    const fs::path cached = s.at("Device + Cloud/Budget.csv");
    // Budget.csv is read once now and awaited until marked downloaded. Later reads of it then need
    // nothing from the companion app.
    const std::string budget = readAll(cached);
    ASSERT_FALSE(budget.empty());
    ASSERT_TRUE(eventually([&] { return xattr(cached, "user.ostrel.status") == "downloaded"; }, 30s));

    // Below the bridge's 60 s, so the readers get their bytes in the end.
    ASSERT_EQ(s.control("/test/fault", {{"path", "*"}, {"delayMs", 40000}}).value("ok", false), true);
    // The delay applies to every route ("*"): 40000 ms, against the 20 s bound on each check
    // below.
    std::vector<pid_t> readers;
    // Reap kills and waits for every pid still in the list whenever the row leaves, including
    // through a failed ASSERT. The list is emptied only once every reader has been reaped.
    struct Reap {
      std::vector<pid_t>& readers;
      ~Reap() {
        for (pid_t reader : readers) stopAndWait(reader, SIGKILL);
      }
    } reap{readers};
    // Each cat's stdout goes to /dev/null, so the bytes read do not flood the test's output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // 40 readers spread over the five files by index modulo size. For example, i = 7 reads cloud[7
    // % 5], which is cloud[2].
    for (int i = 0; i < 40; ++i) {
      std::string file = cloud[static_cast<std::size_t>(i) % cloud.size()].string();
      char* argv[] = {const_cast<char*>("cat"), file.data(), nullptr};
      pid_t reader = -1;
      ASSERT_EQ(::posix_spawnp(&reader, "cat", &quiet, nullptr, argv, environ), 0);
      readers.push_back(reader);
    }
    posix_spawn_file_actions_destroy(&quiet);
    // A reader counts as waiting in open when its /proc syscall line starts with the openat number
    // and a space. Anything else, including a read that fails, counts as not waiting.
    auto opening = [](pid_t reader) {
      return readAll("/proc/" + std::to_string(reader) + "/syscall").starts_with(std::to_string(SYS_openat) + " ");
    };
    ASSERT_TRUE(eventually([&] { return std::all_of(readers.begin(), readers.end(), opening); }, 30s))
        << "the readers did not all wait in their open";
    // A move waits on the companion app while the kernel holds both folders.
    const std::string moving = s.at("Device only/move-0.txt").string();
    // Moving from "Device only" into "Device + Cloud" needs the companion app's answer, which the
    // delay holds back.
    std::string movedTo = s.at("Device + Cloud").string();
    char* mvArgv[] = {const_cast<char*>("mv"), const_cast<char*>(moving.c_str()), movedTo.data(), nullptr};
    pid_t mover = -1;
    ASSERT_EQ(::posix_spawnp(&mover, "mv", nullptr, nullptr, mvArgv, environ), 0);
    // Pushed so that Reap also kills the mover, then popped once it is seen in a rename call or
    // has exited. That way the loop that waits for readers later covers only the cats.
    readers.push_back(mover);  // reaped with them if the test ends early
    auto renaming = [&] {
      const std::string call = readAll("/proc/" + std::to_string(mover) + "/syscall");
      // rename, renameat and renameat2 are all accepted, since the row does not fix which one mv
      // calls.
      return call.starts_with(std::to_string(SYS_renameat2) + " ") || call.starts_with(std::to_string(SYS_rename) + " ") ||
             call.starts_with(std::to_string(SYS_renameat) + " ");
    };
    int moverStatus = -1;
    // waitpid with WNOHANG reaps the mover if it already exited, keeping its status in moverStatus
    // for the check below.
    ASSERT_TRUE(eventually([&] { return renaming() || ::waitpid(mover, &moverStatus, WNOHANG) == mover; }, 30s));
    readers.pop_back();

    // Each well within the delay: none of these waits on the companion app.
    Outcome listed = run("ls -l " + quoted(s.at("Cloud only")), 20);
    // Each command is bounded at 20 s, half the delay. Success means it did not wait on the
    // companion app.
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
    // Every cat must still be in open. One that ended would have got an answer or an error before
    // the app replied.
    EXPECT_TRUE(std::all_of(readers.begin(), readers.end(), opening)) << "a reader ended before the app answered";
    // The move gave up waiting (the app may still carry it out); a second
    // one does not queue behind it.
    if (moverStatus == -1) {
      // If the mover was not reaped above, it must end within 20 s. It must exit normally with a
      // non-zero status, since its move was never confirmed.
      ASSERT_TRUE(eventually([&] { return ::waitpid(mover, &moverStatus, WNOHANG) == mover; }, 20s));
    }
    EXPECT_TRUE(WIFEXITED(moverStatus) && WEXITSTATUS(moverStatus) != 0) << "the move cannot have been confirmed";
    // A second move, bounded at 20 s, must fail rather than wait behind the first, and the source
    // folder must still list.
    EXPECT_NE(run("mv " + quoted(s.at("Device only/move-1.txt")) + " " + quoted(s.at("Device + Cloud")) + " 2>&1", 20)
                  .status,
              0);
    EXPECT_EQ(run("ls " + quoted(s.at("Device only")), 20).status, 0);

    // Once it answers, the readers get their bytes and the copy lands.
    s.control("/test/faults/clear", json::object());
    // After faults are cleared, each cat must exit with status 0 within 120 s. A reader that
    // failed or was killed fails the row with the host log.
    for (pid_t reader : readers) {
      int status = -1;
      bool ended = eventually([&] { return ::waitpid(reader, &status, WNOHANG) == reader; }, 120s);
      ASSERT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "reader " << reader << "\n" << readAll(s.hostLog());
    }
    readers.clear();
    EXPECT_EQ(readAll(s.at("Cloud only/hang-0.txt")), "held back\n");
    EXPECT_TRUE(s.vaultIdOf(copied, 60s).has_value()) << readAll(s.hostLog());
    // The companion app carried the first move out late: the folder shows it.
    EXPECT_TRUE(eventually([&] { return fs::exists(s.at("Device + Cloud/move-0.txt")); }, 60s)) << readAll(s.hostLog());
    // move-1's mv failed, so it stays in "Device only" even after the app answers again.
    EXPECT_TRUE(fs::exists(s.at("Device only/move-1.txt")));
  }

  // The bridge gives up after 60 s; the requests after that one must not
  // wait as long again.
  static void companionStopsAnswering(Rows& s) {
    // Both files sit in folders that are already listed. A 70000 ms delay on every route outlasts
    // the bridge's 60 s.
    const fs::path first = s.at("Cloud only/Report.txt");
    const fs::path second = s.at("Cloud only/Archive/Old letters.txt");
    ASSERT_TRUE(fs::exists(second));  // both folders listed
    ASSERT_EQ(s.control("/test/fault", {{"path", "*"}, {"delayMs", 70000}}).value("ok", false), true);
    // Bounded at 100 s, the first open must fail, but not by being cut off at that bound.
    Outcome given = run("cat " + quoted(first) + " 2>&1", 100);
    EXPECT_NE(given.status, 0) << given.output;
    EXPECT_NE(given.status, 124) << "the open outlived the bridge's deadline";

    // The next open, bounded at 20 s, must fail at once with EHOSTDOWN's message, and the host
    // must report the domain unreachable within 30 s.
    Outcome refused = run("cat " + quoted(second) + " 2>&1", 20);
    EXPECT_NE(refused.status, 124) << "the next open waited on the companion app again";
    EXPECT_NE(refused.output.find(std::strerror(EHOSTDOWN)), std::string::npos) << refused.output;
    EXPECT_TRUE(eventually([&] { return s.hostStatus()["domains"][0]["reachable"] == false; }, 30s))
        << s.hostStatus();

    s.control("/test/faults/clear", json::object());
    // After faults are cleared, the second file is retried for up to 120 s until it reads with its
    // text. The domain must then be reachable again.
    EXPECT_TRUE(eventually([&] { return run("cat " + quoted(second), 20).output.starts_with("Dear reader"); }, 120s))
        << readAll(s.hostLog());
    EXPECT_TRUE(eventually([&] { return s.hostStatus()["domains"][0]["reachable"] == true; }, 30s));
  }

  static void vaultFileTakesTheName(Rows& s) {
    // Held open, so it is sent only once the vault has a file of its name.
    const fs::path dropped = s.at("Device only/clash.txt");
    // 15 bytes are written and the descriptor stays open while the vault gets a file of the same
    // name through its own ingest. The host can only try to send the folder's copy after the
    // close.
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
    // Scans "Device only" for an entry starting with "clash.txt (", which is where the folder's
    // copy goes. rfind with position 0 works as a prefix test.
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(s.at("Device only"), ec)) {
        if (entry.path().filename().string().rfind("clash.txt (", 0) == 0) aside = entry.path();
      }
      return !aside.empty();
    }, 60s)) << s.hostStatus() << "\n" << readAll(s.hostLog());
    // The original name now shows the vault's content. The aside file keeps the folder's bytes, is
    // marked excluded and is listed as the first excluded path.
    EXPECT_EQ(readAll(dropped), "from the vault");
    EXPECT_EQ(readAll(aside), "from the folder");
    EXPECT_EQ(xattr(aside, "user.ostrel.status"), "excluded");
    EXPECT_EQ(s.hostStatus()["domains"][0]["excluded"][0]["path"], "Device only/" + aside.filename().string());
    ASSERT_EQ(::unlink(aside.c_str()), 0);
    // Checked right after unlink with no wait, so the excluded list must already be empty when
    // unlink returns.
    EXPECT_EQ(s.hostStatus()["domains"][0]["excluded"], json::array());
  }

  static void namesTheVaultCannotTake(Rows& s) {
    struct Name {
      std::string name;
      int expected;
    };
    // Each name is tried as a create, a mkdir and a rename target. A 256-byte name expects
    // ENAMETOOLONG, control characters expect EINVAL, and a byte that can never occur in UTF-8
    // expects EILSEQ.
    const Name names[] = {
        {std::string(256, 'n'), ENAMETOOLONG}, {"line\nfeed", EINVAL}, {"carriage\rreturn", EINVAL},
        {"tab\there", EINVAL},                 {"escape\x1b[1m", EINVAL}, {"bad\xC0utf8", EILSEQ},
    };
    // fine.txt is created and closed at once as the source of the renames. It must still exist
    // after every rename was refused.
    ASSERT_EQ(::close(::open(s.at("Device only/fine.txt").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    for (const auto& n : names) {
      // Only the first 20 characters are shown, so the 256-character name does not flood the
      // failure message.
      const std::string shown = "\"" + n.name.substr(0, 20) + "\"";
      // errno is reset before each call, so a value left over from an earlier call cannot satisfy
      // the check.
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
      // Every byte of the log must be at least 0x20 or a newline. For example, a tab (0x09) or a
      // raw escape (0x1b) from a refused name fails here.
      ASSERT_TRUE(c >= 0x20 || c == '\n') << "a raw control byte " << int(c) << " in the log";
    }
  }

  static void hostileControlRequests(Rows& s) {
    // A newline in the identifier must be refused with EINVAL. No folder named by the display name
    // and no state folder named by the identifier may appear.
    json refused = s.ask({{"op", "addDomain"}, {"domain", {{"identifier", "evil\nname"}, {"displayName", "Evil"}}}});
    EXPECT_EQ(refused["error"]["code"], EINVAL) << refused;
    EXPECT_FALSE(fs::exists(s.mountPoint().parent_path() / "Evil"));
    EXPECT_FALSE(fs::exists(s.dir_ / "XDG_STATE_HOME" / "evil\nname"));
    // One request line over 2 MiB (2 << 20 bytes of padding) must still get a reply, with
    // EMSGSIZE. The socket must then serve an ordinary request, still listing one domain.
    auto tooLong = exchangeLine(s.socket(), R"({"op":"getDomains","pad":")" + std::string(2 << 20, 'x') + "\"}");
    ASSERT_TRUE(tooLong.has_value()) << "no reply to a request over the limit";
    EXPECT_EQ(json::parse(*tooLong)["error"]["code"], EMSGSIZE);
    EXPECT_EQ(s.ask({{"op", "getDomains"}})["domains"].size(), 1u);
  }

  fs::path pendingArea() const { return dir_ / "XDG_STATE_HOME" / "ostrel" / "ostrel" / "pending"; }
  // The records in the pending area of one kind ("file", "landed", "folder").
  std::size_t pendingRecords(const std::string& kind) const {
    std::size_t found = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(pendingArea(), ec)) {
      if (entry.path().extension() != ".json") continue;
      // Files that are not JSON objects are skipped rather than throwing, and a missing folder
      // gives 0 through the error code.
      json record = json::parse(readAll(entry.path()), nullptr, false);
      // The comparison adds 1 for a match and 0 otherwise.
      found += record.is_object() && record.value("kind", "") == kind;
    }
    return found;
  }

  static void answerTheVaultDoesNotKeep(Rows& s) {
    // Item creation answers with an item the vault never had.
    ASSERT_EQ(s.control("/test/fault", {{"path", "/vault/finder/ingest-stream"}, {"status", 200},
                                        {"body", R"({"ok":true,"id":"MADE-UP-ID"})"}, {"times", 1}})
                  .value("ok", false),
              true);
    // The streaming ingest is answered once with status 200 and an id the vault never stored, so
    // the host believes a copy landed that does not exist.
    const fs::path dropped = s.at("Device only/made-up.txt");
    ASSERT_EQ(run("cp " + quoted(s.source("made-up.txt", "kept whatever it is told")) + " " + quoted(dropped)).status,
              0);
    // No listing shows that item (the file stands as it for a few change
    // checks): the file is sent again and lands for real.
    ASSERT_TRUE(eventually([&] { return s.vaultFilesNamed("device-only", "made-up.txt").size() == 1; }, 90s))
        << readAll(s.hostLog());
    // The row waits up to 90 s until exactly one vault file has the name. Its blob must be the
    // dropped text, the folder's id attribute must name it, and no "landed" or "file" record may
    // remain.
    const std::string id = s.vaultFilesNamed("device-only", "made-up.txt")[0].value("id", "");
    EXPECT_EQ(s.blob(id), "kept whatever it is told");
    EXPECT_TRUE(eventually([&] { return xattr(dropped, "user.ostrel.id") == id; }, 30s));
    EXPECT_EQ(readAll(dropped), "kept whatever it is told");
    EXPECT_TRUE(eventually([&] { return s.pendingRecords("landed") + s.pendingRecords("file") == 0; }, 30s));
  }

  static void pendingAreaFull(Rows& s) {
    // With the host stopped, a 2 MiB tmpfs is mounted over the pending area before the host starts
    // again, so the area runs out of space during a 4 MiB copy.
    s.stopHost();
    ASSERT_TRUE(eventually([&] { return !mounted(s.mountPoint()); }));
    fs::create_directories(s.pendingArea());
    if (run("mount -t tmpfs -o size=2m tmpfs " + quoted(s.pendingArea()) + " 2>&1").status != 0) {
      GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    }
    // Unmount lazily detaches the tmpfs whenever the row leaves, including through a failed
    // ASSERT.
    struct Unmount {
      fs::path at;
      ~Unmount() { run("umount -l " + quoted(at)); }
    } unmount{s.pendingArea()};
    json status;
    // Polls status for up to 60 s until the domain is registered, then waits for the mount with
    // "Device only" in it.
    ASSERT_TRUE(eventually([&] { return (status = s.tool("status"))["registered"] == true; }, 60s)) << status;
    ASSERT_TRUE(eventually([&] { return mounted(s.mountPoint()) && fs::exists(s.at("Device only")); }));

    const fs::path dropped = s.at("Device only/full.bin");
    fs::path big = s.source("full.bin", "");
    ASSERT_EQ(run("head -c 4194304 /dev/zero > " + quoted(big)).status, 0);
    Outcome copy = run("cp " + quoted(big) + " " + quoted(dropped) + " 2>&1");
    // 4 MiB (4194304 bytes) cannot fit in the 2 MiB area, so cp must fail.
    ASSERT_NE(copy.status, 0) << "the copy did not fail: " << copy.output;

    // Kept, cut short, and never sent as if whole.
    ASSERT_TRUE(eventually([&] { return xattr(dropped, "user.ostrel.status") == "interrupted"; }, 30s))
        << xattr(dropped, "user.ostrel.status").value_or("none");
    // The error must name ENOSPC's message. A signal must not send the file, no vault copy may
    // appear, and the file must still be removable.
    EXPECT_NE(xattr(dropped, "user.ostrel.error").value_or("").find("No space left on device"), std::string::npos);
    EXPECT_EQ(s.tool("signal")["ok"], true);
    EXPECT_EQ(xattr(dropped, "user.ostrel.status"), "interrupted");
    EXPECT_TRUE(s.vaultFilesNamed("device-only", "full.bin").empty());
    EXPECT_EQ(::unlink(dropped.c_str()), 0) << std::strerror(errno);
  }

  static void handshakeUnreadableWhileDropping(Rows& s) {
    // The good handshake is saved, then overwritten with text that is not a handshake while a file
    // is dropped.
    const std::string good = readAll(s.handshakePath());
    std::ofstream(s.handshakePath(), std::ios::trunc) << "not a handshake";
    const fs::path dropped = s.at("Device only/while-unreadable.txt");
    ASSERT_EQ(run("cp " + quoted(s.source("while-unreadable.txt", "waited")) + " " + quoted(dropped)).status, 0);
    // Given up on after its third attempt.
    ASSERT_TRUE(eventually([&] { return xattr(dropped, "user.ostrel.status") == "excluded"; }, 60s))
        << xattr(dropped, "user.ostrel.status").value_or("none");
    // Once excluded, the file's error must mention the handshake. Restoring the saved content must
    // let the host send the file after all, with its content intact.
    EXPECT_NE(xattr(dropped, "user.ostrel.error").value_or("").find("handshake"), std::string::npos);

    std::ofstream(s.handshakePath(), std::ios::trunc) << good;
    auto id = s.vaultIdOf(dropped, 60s);
    ASSERT_TRUE(id.has_value()) << xattr(dropped, "user.ostrel.status").value_or("none");
    EXPECT_EQ(s.blob(*id), "waited");
  }

  static void newFolderAfterARestart(Rows& s) {
    // A folder made here in "Cloud only" gets a file. Once the file has a vault id, the pending
    // "folder" record must go.
    ASSERT_EQ(::mkdir(s.at("Cloud only/Made").c_str(), 0755), 0) << std::strerror(errno);
    const fs::path inside = s.at("Cloud only/Made/inside.txt");
    ASSERT_EQ(run("cp " + quoted(s.source("inside.txt", "in a new folder")) + " " + quoted(inside)).status, 0);
    ASSERT_TRUE(s.vaultIdOf(inside, 60s).has_value());
    // The vault lists the folder now: it is the vault's, and its record goes.
    EXPECT_TRUE(eventually([&] { return s.pendingRecords("folder") == 0; }, 30s));

    // After a crash and restart, the folder must list its file on the first read, not appear empty
    // until some later refresh.
    ASSERT_NO_FATAL_FAILURE(s.crashAndRestart());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(s.at("Cloud only/Made"))) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"inside.txt"}) << "listed empty right after the start";
    EXPECT_EQ(readAll(inside), "in a new folder");
  }

  static void streamedNameWithANul(Rows& s) {
    json shake = s.handshake();
    // Posts straight to the streaming ingest with the token and port from the handshake. The
    // filename header carries %00 between "a" and "b". curl prints only the status code, which
    // must be 400, and no vault file named "a" may appear.
    std::string command = "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-Ostrel-Sync-Token: " +
                          shake.value("token", std::string()) +
                          "' -H 'X-Ostrel-Filename: a%00b' -H 'X-Ostrel-Residency: device-only' --data-binary x "
                          "'http://127.0.0.1:" + std::to_string(shake.value("port", 0)) + "/vault/finder/ingest-stream'";
    EXPECT_EQ(run(command).output, "400");
    EXPECT_TRUE(s.vaultFilesNamed("device-only", "a").empty());
  }

  // After the app was killed another user listens on its port. Nothing may
  // reach that listener, and a drop made meanwhile lands once the app is back.
  static void impostorOnTheAppsPort(Rows& s) {
    const char* user = "ostrel-impostor-test";
    // Needs root; creates a system user when none exists. The row skips if the user cannot be made
    // or maps to uid 0.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    if (run(std::string("id -u ") + user + " >/dev/null 2>&1").status != 0) {
      run(std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") + user + " >/dev/null 2>&1");
    }
    const std::string uid = run(std::string("id -u ") + user).output;
    const std::string gid = run(std::string("id -g ") + user).output;
    if (uid.empty() || gid.empty() || uid == "0\n") GTEST_SKIP() << "no user " << user << " could be made";

    // SIGKILL leaves the handshake naming a port nobody holds. companion_ is set to -1 once the
    // app has been reaped.
    const int port = s.handshake().value("port", 0);
    ASSERT_GT(port, 0);
    ::kill(s.companion_, SIGKILL);
    ::waitpid(s.companion_, nullptr, 0);
    s.companion_ = -1;
    ASSERT_TRUE(fs::exists(s.handshakePath())) << "a killed app leaves its handshake";

    // Prints a line for every piece it receives.
    const fs::path script = fs::temp_directory_path() / ("ostrel-impostor-" + std::to_string(::getpid()) + ".py");
    std::ofstream(script) << "import select, socket, sys\n"
                             "s = socket.socket()\n"
                             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                             "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                             "s.listen(16)\n"
                             "print('listening', flush=True)\n"
                             "open_ = [s]\n"
                             "while True:\n"
                             "    for c in select.select(open_, [], [])[0]:\n"
                             "        if c is s:\n"
                             "            open_.append(s.accept()[0])\n"
                             "            continue\n"
                             "        data = c.recv(65536)\n"
                             "        if data:\n"
                             "            print('got', len(data), flush=True)\n"
                             "        else:\n"
                             "            open_.remove(c)\n"
                             "            c.close()\n";
    // Group and others may read the script, so it can be read by the other user.
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                                fs::perms::group_read);
    auto trimmed = [](std::string text) { return text.substr(0, text.find('\n')); };
    // echo $$ prints the shell's pid, and exec replaces that shell with timeout, so the first line
    // is the pid to signal. setpriv runs python3 as the other user with no groups, and timeout 300
    // bounds it.
    FILE* impostor = ::popen(("echo $$; exec timeout 300 setpriv --reuid=" + trimmed(uid) + " --regid=" + trimmed(gid) +
                              " --clear-groups /usr/bin/python3 -u " + quoted(script) + " " + std::to_string(port) +
                              " 2>&1").c_str(),
                             "r");
    ASSERT_NE(impostor, nullptr);
    char line[256] = {};
    // The first line is the pid, and the second must be "listening" before anything is dropped.
    pid_t listener = std::fgets(line, sizeof line, impostor) ? std::atoi(line) : -1;
    std::string heard = std::fgets(line, sizeof line, impostor) ? line : "";
    // Signals the listener, reads its output to EOF, closes the pipe and removes the script. It
    // returns whatever the listener printed after "listening", which holds a "got" line for each
    // piece received.
    auto stopListener = [&] {
      if (listener > 0) ::kill(listener, SIGTERM);
      listener = -1;
      std::string rest;
      while (std::fgets(line, sizeof line, impostor)) rest += line;
      ::pclose(impostor);
      fs::remove(script);
      return rest;
    };
    if (heard != "listening\n") {
      // Called before FAIL, so neither the listener nor the script is left behind.
      stopListener();
      FAIL() << "the listener did not start: " << heard;
    }

    const std::string secret = "TOP SECRET payroll 2026\n";
    const fs::path dropped = s.at("Device only/payroll.txt");
    Outcome copied = run("cp " + quoted(s.source("payroll.txt", secret)) + " " + quoted(dropped));
    // The host tries to send it; the bridge sees whose the port is.
    bool refused = eventually([&] { return readAll(s.hostLog()).find("held by uid " + trimmed(uid)) != std::string::npos; },
                              60s);
    // The host log must name the port's uid within 60 s. The listener must have printed nothing,
    // and the dropped file must still be in the folder.
    const std::string received = stopListener();
    ASSERT_EQ(copied.status, 0);
    EXPECT_TRUE(refused) << readAll(s.hostLog());
    EXPECT_EQ(received, "") << "bytes reached another user's listener";
    EXPECT_EQ(readAll(dropped), secret);

    // With the app started again and a signal sent, the file must land exactly once with its
    // content, and the seeded file must still read.
    ASSERT_NO_FATAL_FAILURE(s.startCompanion(s.companionWords()));
    EXPECT_EQ(s.tool("signal")["ok"], true);
    auto id = s.vaultIdOf(dropped, 60s);
    ASSERT_TRUE(id.has_value()) << s.hostStatus() << "\n" << readAll(s.hostLog());
    EXPECT_EQ(s.blob(*id), secret);
    EXPECT_EQ(s.vaultFilesNamed("device-only", "payroll.txt").size(), 1u);
    EXPECT_EQ(readAll(s.at("Device only/Welcome.txt")), "Welcome to your Ostrel vault.\n");
  }

  static void movedUnderANewName(Rows& s) {
    const fs::path from = s.at("Device only/Welcome.txt");
    // A move into another residency folder under a new name must fail with EPERM. The source's
    // error attribute must say it cannot be renamed, no new file may appear, and the vault must
    // still keep it in device-only.
    Outcome mv = run("mv " + quoted(from) + " " + quoted(s.at("Device + Cloud/Hello.txt")) + " 2>&1");
    EXPECT_NE(mv.status, 0) << mv.output;
    EXPECT_NE(mv.output.find("Operation not permitted"), std::string::npos) << mv.output;
    EXPECT_NE(xattr(from, "user.ostrel.error").value_or("").find("can\u2019t be renamed"), std::string::npos);
    EXPECT_FALSE(fs::exists(s.at("Device + Cloud/Hello.txt")));
    EXPECT_EQ(s.vaultFilesNamed("device-only", "Welcome.txt").size(), 1u) << "the vault was asked anyway";
    // Under its own name it goes.
    mv = run("mv " + quoted(from) + " " + quoted(s.at("Device + Cloud/Welcome.txt")) + " 2>&1");
    EXPECT_EQ(mv.status, 0) << mv.output;
    EXPECT_TRUE(eventually([&] { return s.vaultFilesNamed("device-and-cloud", "Welcome.txt").size() == 1; }));
  }

  static void moveUnanswered(Rows& s) {
    // The companion app moves the file, then holds its answer past the bridge's time limit.
    ASSERT_EQ(s.control("/test/fault", {{"path", "/vault/finder/reparent"}, {"holdReplyMs", 75000}}).value("ok", false),
              true);
    // The reparent reply is held 75000 ms, past the bridge's 60 s, so the rename must fail with
    // EIO. The domain's lastError must then say the move may still happen.
    const fs::path from = s.at("Device only/Welcome.txt");
    errno = 0;
    EXPECT_EQ(::rename(from.c_str(), s.at("Device + Cloud/Welcome.txt").c_str()), -1);
    EXPECT_EQ(errno, EIO) << std::strerror(errno);
    EXPECT_TRUE(eventually([&] {
      json last = s.hostStatus()["domains"][0]["lastError"];
      return last.is_object() && last.value("error", "").find("may still happen") != std::string::npos;
    }));
    // The listings show where the companion app keeps it, with the sentence.
    const fs::path to = s.at("Device + Cloud/Welcome.txt");
    // The listing then shows the file at its destination and not at its source. It carries the
    // same sentence in its error attribute and reads unchanged.
    EXPECT_TRUE(eventually([&] { return fs::exists(to) && !fs::exists(from); }, 30s));
    EXPECT_NE(xattr(to, "user.ostrel.error").value_or("").find("may still happen"), std::string::npos)
        << xattr(to, "user.ostrel.error").value_or("none");
    EXPECT_EQ(readAll(to), "Welcome to your Ostrel vault.\n");
  }

  static void appStopsRightAfterARead(Rows& s) {
    const fs::path file = s.at("Device only/Welcome.txt");
    // The file must not be downloaded yet. Each of up to 1000 enumerate calls is delayed 30 s, so
    // the listing that follows the read is still pending when the app is killed.
    ASSERT_NE(xattr(file, "user.ostrel.status"), "downloaded");
    // The listing that follows the bytes is slow to come, and the app stops
    // before it does.
    ASSERT_EQ(s.control("/test/fault", {{"path", "/vault/finder/enumerate"}, {"delayMs", 30000}, {"times", 1000}})
                  .value("ok", false),
              true);
    EXPECT_EQ(readAll(file), "Welcome to your Ostrel vault.\n");
    stopAndWait(s.companion_, SIGKILL);
    s.companion_ = -1;
    // With the app gone, the status must still become downloaded, and the copy must still read
    // whole.
    EXPECT_TRUE(eventually([&] { return xattr(file, "user.ostrel.status") == "downloaded"; }, 30s))
        << readAll(s.hostLog());
    EXPECT_EQ(readAll(file), "Welcome to your Ostrel vault.\n") << "the copy did not outlive the app";
  }

  // Connections held open without a word take every slot the host serves
  // at once; a busy answer must never pass for the host's answer.
  static void controlSocketHeldBusy(Rows& s) {
    struct Held {
      std::vector<int> fds;
      ~Held() {
        for (int fd : fds) ::close(fd);
      }
    } connections;
    auto& held = connections.fds;
    // 70 connections are opened without a word. From index 40 on, each sends a request and reads
    // to EOF, and must get EBUSY. A reset makes recv fail, and the empty reply fails the parse
    // check.
    for (int i = 0; i < 70; ++i) {
      held.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // sun_path was zeroed and at most its size minus one is copied, so the path stays
      // NUL-terminated.
      std::strncpy(address.sun_path, s.socket().c_str(), sizeof address.sun_path - 1);
      ASSERT_EQ(::connect(held.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << i;
    }
    // Every one beyond those served is answered "busy", none reset.
    for (std::size_t i = 40; i < held.size(); ++i) {
      const std::string request = "{\"op\":\"getDomains\"}\n";
      ASSERT_EQ(::send(held[i], request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size())) << i << ": " << std::strerror(errno);
      std::string reply;
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(held[i], buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
      EXPECT_EQ(json::parse(reply, nullptr, false)["error"]["code"], EBUSY) << i << ": " << reply;
    }
    // All 70 connections are still held here, yet the tool's status and signal must still answer
    // truthfully.
    json status = s.tool("status");
    EXPECT_EQ(status["registered"], true) << status;
    json signalled = s.tool("signal");
    EXPECT_EQ(signalled["ok"], true) << signalled;
  }

  static void formatCharactersInNames(Rows& s) {
    // NEL, a line separator, a right-to-left override and an isolate. Each must be refused with
    // EINVAL as a create, a mkdir and a rename target.
    const char* names[] = {"next\u0085line", "line\u2028sep", "invoice\u202Efdp.exe", "isolate\u2067x"};
    ASSERT_EQ(::close(::open(s.at("Device only/fine.txt").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    for (const std::string name : names) {
      errno = 0;
      EXPECT_EQ(::open(s.at("Device only/" + name).c_str(), O_WRONLY | O_CREAT, 0644), -1) << name;
      EXPECT_EQ(errno, EINVAL) << "create " << name;
      errno = 0;
      EXPECT_EQ(::mkdir(s.at("Cloud only/" + name).c_str(), 0755), -1) << name;
      EXPECT_EQ(errno, EINVAL) << "mkdir " << name;
      errno = 0;
      EXPECT_EQ(::rename(s.at("Device only/fine.txt").c_str(), s.at("Device only/" + name).c_str()), -1) << name;
      EXPECT_EQ(errno, EINVAL) << "rename " << name;
    }
    // A display name with an override must be refused too, and the override's bytes may never
    // appear raw in the log.
    json refused = s.ask({{"op", "addDomain"}, {"domain", {{"identifier", "x"}, {"displayName", "a\u202Eb"}}}});
    EXPECT_EQ(refused["error"]["code"], EINVAL) << refused;
    EXPECT_EQ(readAll(s.hostLog()).find("\u202E"), std::string::npos) << "a raw override in the log";
  }

  static void trashFolderOfAFileManager(Rows& s) {
    // .Trash-<uid> must be refused with EACCES at the top and EPERM inside a residency folder.
    const std::string trash = ".Trash-" + std::to_string(::getuid());
    errno = 0;
    EXPECT_EQ(::mkdir(s.at(trash).c_str(), 0700), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(::mkdir(s.at("Device only/" + trash).c_str(), 0700), -1);
    EXPECT_EQ(errno, EPERM);
    // The companion app going away is written to the status; a trash
    // refused before would be in it by then.
    s.stopCompanion();
    // Stopping the app is written to the status within 60 s. lastError must be null, so the
    // refused trash folders did not become the domain's last error.
    json status;
    ASSERT_TRUE(eventually([&] { return (status = s.hostStatus()["domains"][0])["reachable"] == false; }, 60s))
        << status;
    EXPECT_EQ(status["lastError"], nullptr) << status;
  }

  static void mountPointHoldsFiles(Rows& s) {
    // With the host stopped, a file is put in the mount point. The domain stays registered but
    // unmounted, with an error saying the folder is not empty, and notMounted in the status names
    // it.
    s.stopHost();
    ASSERT_TRUE(eventually([&] { return !mounted(s.mountPoint()); }));
    std::ofstream(s.mountPoint() / "mine.txt") << "put here while no host ran";
    EXPECT_EQ(s.tool("status")["registered"], true);
    json listed = s.ask({{"op", "getDomains"}});
    ASSERT_EQ(listed["domains"].size(), 1u) << listed;
    EXPECT_EQ(listed["domains"][0]["mounted"], false) << listed;
    EXPECT_NE(listed["domains"][0]["error"].value("description", "").find(s.mountPoint().string() + " is not empty"),
              std::string::npos) << listed;
    EXPECT_FALSE(mounted(s.mountPoint()));
    json status = s.hostStatus()["domains"][0];
    EXPECT_NE(status.value("notMounted", "").find(s.mountPoint().string()), std::string::npos) << status;
    // The file must stay readable in place. Once it is moved out, the host must mount within 60 s.
    EXPECT_EQ(readAll(s.mountPoint() / "mine.txt"), "put here while no host ran");
    // Moved away, the folder is mounted by itself.
    fs::rename(s.mountPoint() / "mine.txt", s.dir_ / "mine.txt");
    ASSERT_TRUE(eventually([&] { return mounted(s.mountPoint()); }, 60s)) << readAll(s.hostLog());
  }
};

// name becomes the test's name. moment and expected only feed the trace, and inject runs the row
// against the session.
struct Fault {
  const char* name;
  const char* moment;
  const char* expected;
  void (*inject)(Rows&);
};

// gtest makes a separate Faults object for each row, so rows do not share a session object.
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
    {"ImpostorOnTheAppsPort", "another user listens on the port of the killed app",
     "it gets no byte; a drop made meanwhile stays and lands once the app is back", &Rows::impostorOnTheAppsPort},
    {"AnswerTheVaultDoesNotKeep", "item creation names an item no listing shows",
     "the bytes and record stay; the file is sent again and lands", &Rows::answerTheVaultDoesNotKeep},
    {"PendingAreaFull", "while cp writes", "cp fails with ENOSPC; the file stays interrupted and is never sent",
     &Rows::pendingAreaFull},
    {"HandshakeUnreadable", "while a drop is tried three times", "given up on, then sent once the handshake is good",
     &Rows::handshakeUnreadableWhileDropping},
    {"NewFolderAfterARestart", "a \u201CCloud only\u201D folder made here, listed right after a restart",
     "its record went once the vault had it; it lists its file at once", &Rows::newFolderAfterARestart},
    {"MovedUnderANewName", "mv into another residency folder under a new name",
     "EPERM, refused as a rename; the file keeps its place and name", &Rows::movedUnderANewName},
    {"MoveUnanswered", "the companion app moves a file but its answer never comes",
     "EIO with a sentence that the move may still happen; the listing then shows the truth", &Rows::moveUnanswered},
    {"AppStopsRightAfterARead", "the bytes all came, the record after them did not",
     "the copy is kept and opens with the companion app stopped", &Rows::appStopsRightAfterARead},
    {"ControlSocketHeldBusy", "70 connections held without a word", "busy answers, never a reset; the tool's "
     "status and signal tell the truth", &Rows::controlSocketHeldBusy},
    {"FormatCharactersInNames", "create, mkdir, rename, a display name", "EINVAL for C1 controls, separators and "
     "direction overrides; none raw in the log", &Rows::formatCharactersInNames},
    {"TrashFolderOfAFileManager", "mkdir .Trash-UID at the top and in a residency folder",
     "refused, and not the domain's last error", &Rows::trashFolderOfAFileManager},
    {"MountPointHoldsFiles", "when the host starts", "not mounted, naming the folder; the files stay in sight",
     &Rows::mountPointHoldsFiles},
    {"CompanionHangs", "while 40 opens of \"Cloud only\" files and a move wait on it",
     "ls, stat, cat of a cached file and cp into \"Device only\" answer at once, the move within a bound and a second "
     "one at once; once it answers, all work and the first move shows",
     &Rows::companionHangs},
    {"CompanionStopsAnswering", "past the bridge's deadline of an open",
     "that open fails; later ones fail at once with EHOSTDOWN until it answers, then work",
     &Rows::companionStopsAnswering},
};

// Named by its row in test output.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

// Joins the session helpers with the parameter, so inject can be handed the fixture itself.
class Faults : public Rows, public ::testing::WithParamInterface<Fault> {};

TEST_P(Faults, AreSurvived) {
  const Fault& fault = GetParam();
  // Adds the row's name, moment and expected outcome to every failure message the row raises.
  SCOPED_TRACE(std::string(fault.name) + " " + fault.moment + ": " + fault.expected);
  fault.inject(*this);
}

// Each row's name becomes its test name, so the names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<Fault>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace ostrel::testing
