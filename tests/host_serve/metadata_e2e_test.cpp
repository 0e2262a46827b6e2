// Times and modes the user gives files through the mount: kept while a file
// is pending (across a restart of the host), kept on the vault item it
// becomes, so copy tools that compare times find nothing to copy again.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "tests/host_serve/e2e_session.hpp"

namespace {

using namespace ostrel::testing;
using namespace std::chrono_literals;

struct stat statOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

class Metadata : public E2eSession {
 protected:
  std::string folderPrefix() const override { return "metadata-e2e-"; }

  // A file with an old time of its own, as a user's file to copy would have.
  fs::path oldFile(const std::string& name, const std::string& bytes, const std::string& date) {
    fs::path path = source(name, bytes);
    EXPECT_EQ(run("touch -d '" + date + "' " + quoted(path)).status, 0);
    return path;
  }

  // Waits until `path` is a vault file as the kernel sees it: read-only, its
  // bytes kept on this device.
  bool landed(const fs::path& path) {
    return eventually([&] {
      struct stat st {};
      return xattr(path, "user.ostrel.status") == "downloaded" && ::stat(path.c_str(), &st) == 0 &&
             (st.st_mode & 0777) == 0444;
    }, 30s);
  }

  // The ids of the vault's files of a residency, by name and folder.
  std::set<std::string> vaultIds(const std::string& residency) const {
    std::set<std::string> ids;
    for (const auto& file : vaultFiles(residency)) ids.insert(file.value("id", ""));
    return ids;
  }
};

TEST_F(Metadata, CpKeepsTheTimeThroughTheUpload) {
  const fs::path copied = oldFile("report.txt", "quarterly\n", "2001-02-03 04:05:06.123456789");
  const fs::path target = at("Device only/report.txt");
  ASSERT_EQ(run("cp -p " + quoted(copied) + " " + quoted(target)).status, 0);
  EXPECT_TRUE(sameTime(statOf(target).st_mtim, statOf(copied).st_mtim)) << "while it is pending";
  ASSERT_TRUE(landed(target)) << xattr(target, "user.ostrel.status").value_or("none");
  EXPECT_TRUE(sameTime(statOf(target).st_mtim, statOf(copied).st_mtim)) << "after it landed";

  // A plain copy has no time of the user's: the vault's own date shows.
  ASSERT_EQ(run("cp " + quoted(copied) + " " + quoted(at("Device only/plain.txt"))).status, 0);
  ASSERT_TRUE(landed(at("Device only/plain.txt")));
  EXPECT_GT(statOf(at("Device only/plain.txt")).st_mtim.tv_sec, statOf(copied).st_mtim.tv_sec + 86400);
}

TEST_F(Metadata, ATimeSetOnAPendingFileSurvivesAHostRestartAndTheUpload) {
  // The companion app fails every ingest, so the file stays in the pending area.
  for (const char* path : {"/vault/finder/ingest", "/vault/finder/ingest-stream"}) {
    ASSERT_EQ(control("/test/fault", {{"path", path}, {"status", 500}, {"times", 1000}}).value("ok", false), true);
  }
  const fs::path dropped = at("Device only/held.txt");
  ASSERT_EQ(run("cp " + quoted(source("held.txt", "kept with its time")) + " " + quoted(dropped)).status, 0);
  ASSERT_EQ(run("touch -d '1999-12-31 23:59:58.5' " + quoted(dropped)).status, 0);
  const timespec given = statOf(dropped).st_mtim;
  EXPECT_TRUE(sameTime(given, statOf(oldFile("ref", "", "1999-12-31 23:59:58.5")).st_mtim));

  stopHost();
  ASSERT_EQ(tool("status")["registered"], true);
  ASSERT_TRUE(eventually([&] { return mounted(mountPoint()) && fs::exists(dropped); }));
  EXPECT_EQ(xattr(dropped, "user.ostrel.id"), std::nullopt) << "still pending";
  EXPECT_TRUE(sameTime(statOf(dropped).st_mtim, given)) << "the restarted host shows the time the user set";

  ASSERT_EQ(control("/test/faults/clear", json::object()).value("ok", false), true);
  EXPECT_EQ(tool("signal")["ok"], true);
  ASSERT_TRUE(landed(dropped)) << xattr(dropped, "user.ostrel.status").value_or("none");
  EXPECT_EQ(blob(*xattr(dropped, "user.ostrel.id")), "kept with its time");
  EXPECT_TRUE(sameTime(statOf(dropped).st_mtim, given)) << "the time stays with the vault item";

  // Another restart: the vault item keeps it too.
  stopHost();
  ASSERT_EQ(tool("status")["registered"], true);
  ASSERT_TRUE(eventually([&] { return mounted(mountPoint()) && fs::exists(dropped); }));
  EXPECT_TRUE(sameTime(statOf(dropped).st_mtim, given));
}

TEST_F(Metadata, ASecondRsyncOfATreeSucceedsAndUploadsNothing) {
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "inner");
  std::ofstream(tree / "top.txt") << "top\n";
  std::ofstream(tree / "inner" / "deep.txt") << "deep\n";
  std::ofstream(tree / "inner" / "script.sh") << "#!/bin/sh\n";
  ASSERT_EQ(run("chmod 0755 " + quoted(tree / "inner" / "script.sh") + " && chmod 0600 " + quoted(tree / "top.txt") +
                " && touch -d '2010-06-01 12:00:00.5' " + quoted(tree / "top.txt") + " " +
                quoted(tree / "inner" / "deep.txt"))
                .status,
            0);
  const std::string rsync = "rsync -ai " + quoted(tree) + "/ " + quoted(at("Device + Cloud/Synced")) + "/ 2>&1";
  Outcome first = run(rsync);
  ASSERT_EQ(first.status, 0) << first.output;
  for (const char* path : {"top.txt", "inner/deep.txt", "inner/script.sh"}) {
    ASSERT_TRUE(landed(at(std::string("Device + Cloud/Synced/") + path))) << path;
  }
  const auto before = vaultIds("device-and-cloud");

  Outcome second = run(rsync);
  EXPECT_EQ(second.status, 0) << second.output;
  // Itemized, a copied file reads ">f…"; none may be copied again.
  EXPECT_EQ(second.output.find(">f"), std::string::npos) << second.output;
  EXPECT_EQ(vaultIds("device-and-cloud"), before) << "nothing was uploaded again";
  EXPECT_EQ(hostStatus()["domains"][0]["pending"], json::array());
  EXPECT_TRUE(sameTime(statOf(at("Device + Cloud/Synced/top.txt")).st_mtim, statOf(tree / "top.txt").st_mtim));
}

// What chmod, chown, truncate and touch do to a vault file: nothing is lost,
// and only what the host can keep succeeds.
TEST_F(Metadata, AttributesOfAVaultFile) {
  const fs::path file = at("Device only/Welcome.txt");
  const std::string bytes = readAll(file);
  const struct stat was = statOf(file);
  const timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0}, {.tv_sec = 1000000000, .tv_nsec = 0}};
  const std::vector<ErrnoCase> cases = {
      {"chmod", [&] { return ::chmod(file.c_str(), 0644); }, 0},
      {"chown to the owner", [&] { return ::chown(file.c_str(), was.st_uid, was.st_gid); }, 0},
      {"chown to another user", [&] { return ::chown(file.c_str(), was.st_uid + 1, was.st_gid); }, EPERM},
      {"truncate", [&] { return ::truncate(file.c_str(), 0); }, EACCES},
      {"touch -d", [&] { return ::utimensat(AT_FDCWD, file.c_str(), times, 0); }, 0},
  };
  expectErrnos(cases);
  const struct stat now = statOf(file);
  EXPECT_EQ(now.st_mode & 0777, 0444u) << "vault files stay read-only";
  EXPECT_EQ(now.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(readAll(file), bytes);
}

}  // namespace
