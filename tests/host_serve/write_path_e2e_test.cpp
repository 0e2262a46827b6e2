// The write path with the real binaries: files and folders made with real
// clients reach the vault of the reference companion app, refusals keep
// the user's file visible, and no crash of the host or the companion app
// loses a dropped file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "tests/host_serve/e2e_session.hpp"

namespace {

using namespace ostrel::testing;
using namespace std::chrono_literals;

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class WritePath : public E2eSession {
 protected:
  std::string folderPrefix() const override { return "write-e2e-"; }
};

// Each operation in each kind of place, with the errno a client sees.
TEST_F(WritePath, OperationsByPlace) {
  int writer = -1;
  auto closed = [](int fd) {
    if (fd >= 0) ::close(fd);
    return fd < 0 ? -1 : 0;
  };
  const std::vector<ErrnoCase> cases = {
      {"file at the top", [&] { return closed(::open(at("top.txt").c_str(), O_WRONLY | O_CREAT, 0644)); }, EACCES},
      {"folder at the top", [&] { return ::mkdir(at("Top").c_str(), 0755); }, EACCES},
      {"trash folder at the top", [&] { return ::mkdir(at(".Trash-1000").c_str(), 0700); }, EACCES},
      // Held open through the table, so its upload cannot start (and make
      // the rename below busy) however slow the machine is.
      {"file in a residency folder",
       [&] {
         writer = ::open(at("Device only/new.txt").c_str(), O_WRONLY | O_CREAT, 0644);
         return writer < 0 ? -1 : 0;
       },
       0},
      {"file in a sub-folder",
       [&] { return closed(::open(at("Device + Cloud/Photos/new.txt").c_str(), O_WRONLY | O_CREAT, 0644)); }, 0},
      {"folder in a residency folder", [&] { return ::mkdir(at("Cloud only/Made").c_str(), 0755); }, 0},
      {"folder in a new folder", [&] { return ::mkdir(at("Cloud only/Made/Deeper").c_str(), 0755); }, 0},
      {"hidden folder", [&] { return ::mkdir(at("Device only/.git").c_str(), 0755); }, EPERM},
      {"trash folder in a residency folder", [&] { return ::mkdir(at("Device only/.Trash-1000").c_str(), 0700); },
       EPERM},
      {"vault file opened for writing", [&] { return closed(::open(at("Device only/Welcome.txt").c_str(), O_WRONLY)); },
       EACCES},
      {"vault file opened to append",
       [&] { return closed(::open(at("Device only/Welcome.txt").c_str(), O_WRONLY | O_APPEND)); }, EACCES},
      {"vault file removed", [&] { return ::unlink(at("Device only/Welcome.txt").c_str()); }, EPERM},
      {"vault sub-folder removed", [&] { return ::rmdir(at("Device only/Notes").c_str()); }, ENOTEMPTY},
      {"residency folder removed", [&] { return ::rmdir(at("Cloud only").c_str()); }, ENOTEMPTY},
      {"vault file renamed in place",
       [&] { return ::rename(at("Device only/Welcome.txt").c_str(), at("Device only/Hello.txt").c_str()); }, EPERM},
      {"vault file moved to the top",
       [&] { return ::rename(at("Device only/Welcome.txt").c_str(), at("Welcome.txt").c_str()); }, EACCES},
      {"vault folder moved", [&] { return ::rename(at("Device only/Notes").c_str(), at("Cloud only/Notes2").c_str()); },
       EPERM},
      {"new file renamed", [&] { return ::rename(at("Device only/new.txt").c_str(), at("Device only/n.txt").c_str()); },
       0},
      {"new file removed", [&] { return ::unlink(at("Device only/n.txt").c_str()); }, 0},
      {"new empty folder renamed", [&] { return ::rename(at("Cloud only/Made/Deeper").c_str(),
                                                         at("Cloud only/Made/Renamed").c_str()); }, 0},
      {"new folder with a folder inside renamed",
       [&] { return ::rename(at("Cloud only/Made").c_str(), at("Cloud only/Other").c_str()); }, EXDEV},
      {"new empty folder removed", [&] { return ::rmdir(at("Cloud only/Made/Renamed").c_str()); }, 0},
  };
  expectErrnos(cases);
  if (writer >= 0) ::close(writer);
  // The refused folder's sentence is on the folder it was made in.
  auto sentence = xattr(at("Device only"), "user.ostrel.error");
  ASSERT_TRUE(sentence.has_value());
  EXPECT_NE(sentence->find("is a hidden folder and was skipped."), std::string::npos) << *sentence;
  EXPECT_TRUE(fs::is_directory(at("Cloud only/Made")));
  EXPECT_TRUE(fs::exists(at("Device only/Welcome.txt")));
}

TEST_F(WritePath, RealClientsPutFilesIntoTheVault) {
  const std::string text = "a file dropped with cp\n";
  ASSERT_EQ(run("cp " + quoted(source("cp.txt", text)) + " " + quoted(at("Device only/"))).status, 0);

  fs::create_directories(dir_ / "tree" / "inner");
  writeFile(dir_ / "tree" / "top.txt", "top\n");
  writeFile(dir_ / "tree" / "inner" / "deep.txt", "deep\n");
  Outcome rsync = run("rsync -a " + quoted(dir_ / "tree") + "/ " + quoted(at("Device + Cloud/Synced")) + "/");
  ASSERT_EQ(rsync.status, 0) << rsync.output;

  Outcome python = run("python3 -c \"open('" + at("Cloud only/py.txt").string() + "', 'w').write('from python')\"");
  ASSERT_EQ(python.status, 0);

  ASSERT_EQ(::mkdir(at("Device only/Fresh").c_str(), 0755), 0);
  ASSERT_EQ(run("cp " + quoted(source("in-fresh.txt", "inside")) + " " + quoted(at("Device only/Fresh/"))).status, 0);

  struct Expected {
    const char* path;
    std::string bytes;
    const char* residency;
  };
  for (const auto& e : std::vector<Expected>{{"Device only/cp.txt", text, "device-only"},
                                             {"Device + Cloud/Synced/top.txt", "top\n", "device-and-cloud"},
                                             {"Device + Cloud/Synced/inner/deep.txt", "deep\n", "device-and-cloud"},
                                             {"Cloud only/py.txt", "from python", "cloud-only"},
                                             {"Device only/Fresh/in-fresh.txt", "inside", "device-only"}}) {
    auto id = vaultIdOf(at(e.path));
    ASSERT_TRUE(id.has_value()) << e.path << " never became a vault item; status "
                                << xattr(at(e.path), "user.ostrel.status").value_or("none");
    // The staged bytes serve the device residencies without a download.
    EXPECT_EQ(xattr(at(e.path), "user.ostrel.status"),
              std::string(e.residency) == "cloud-only" ? "cloud" : "downloaded") << e.path;
    EXPECT_EQ(blob(*id), e.bytes) << e.path;
    EXPECT_EQ(readAll(at(e.path)), e.bytes) << e.path;
    EXPECT_EQ(xattr(at(e.path), "user.ostrel.residency"), e.residency) << e.path;
    struct stat st {};
    ASSERT_EQ(::stat(at(e.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u) << e.path << " is a read-only vault file now";
  }
  EXPECT_EQ(json::parse(run(host_.string() + " status").output)["domains"][0]["pending"], json::array());
}

TEST_F(WritePath, AHiddenFileIsRefusedStaysVisibleAndLandsOnceRenamed) {
  const fs::path hidden = at("Device only/.secret.txt");
  ASSERT_EQ(run("cp " + quoted(source("secret.txt", "psst")) + " " + quoted(hidden)).status, 0);
  ASSERT_TRUE(eventually([&] { return xattr(hidden, "user.ostrel.status") == "excluded"; }));
  EXPECT_EQ(xattr(hidden, "user.ostrel.error"), "\u201C.secret.txt\u201D is a hidden file and was skipped.");
  EXPECT_EQ(readAll(hidden), "psst");

  ASSERT_EQ(::rename(hidden.c_str(), at("Device only/secret.txt").c_str()), 0);
  auto id = vaultIdOf(at("Device only/secret.txt"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(blob(*id), "psst");
  EXPECT_FALSE(fs::exists(hidden));
}

TEST_F(WritePath, MoveBetweenResidencyFoldersReparents) {
  ASSERT_EQ(run("mv " + quoted(at("Device only/Welcome.txt")) + " " + quoted(at("Cloud only/"))).status, 0);
  // Where the companion app keeps it: the new residency, the same folder path.
  EXPECT_TRUE(eventually([&] {
    return xattr(at("Cloud only/Welcome.txt"), "user.ostrel.residency") == "cloud-only" &&
           !fs::exists(at("Device only/Welcome.txt"));
  }));
}

// The companion app away, a host that never listed the folders, and a crash
// before the app is back: every drop is taken at once and lands by itself,
// with no signal; a file refused for itself stays refused.
TEST_F(WritePath, DropsWhileTheCompanionIsAwayAreTakenAndLandByThemselves) {
  const fs::path hidden = at("Device only/.secret.txt");
  ASSERT_EQ(run("cp " + quoted(source("secret.txt", "psst")) + " " + quoted(hidden)).status, 0);
  ASSERT_TRUE(eventually([&] { return xattr(hidden, "user.ostrel.status") == "excluded"; }));

  stopCompanion();
  crashAndRestart();  // the new host has listed nothing
  const fs::path dropped = at("Device only/while-away.txt");
  const fs::path inside = at("Cloud only/Away/inside.txt");
  Outcome copy = run("cp " + quoted(source("while-away.txt", "kept safe")) + " " + quoted(dropped) + " 2>&1");
  ASSERT_EQ(copy.status, 0) << copy.output;
  ASSERT_EQ(::mkdir(at("Cloud only/Away").c_str(), 0755), 0) << std::strerror(errno);
  copy = run("cp " + quoted(source("inside.txt", "deeper")) + " " + quoted(inside) + " 2>&1");
  ASSERT_EQ(copy.status, 0) << copy.output;
  ASSERT_TRUE(eventually([&] { return xattr(dropped, "user.ostrel.status") == "excluded"; }))
      << xattr(dropped, "user.ostrel.status").value_or("none");
  EXPECT_NE(xattr(dropped, "user.ostrel.error").value_or("").find("Open Ostrel, then add it again."),
            std::string::npos);
  EXPECT_EQ(readAll(dropped), "kept safe") << "an excluded file still reads";

  crashAndRestart();
  startCompanion({});
  for (const auto& [path, bytes] : {std::pair{dropped, "kept safe"}, std::pair{inside, "deeper"}}) {
    auto id = vaultIdOf(path, 60s);
    ASSERT_TRUE(id.has_value()) << path << ": " << xattr(path, "user.ostrel.status").value_or("none")
                                << "\nthe host's log:\n" << readAll(hostLog());
    EXPECT_EQ(blob(*id), bytes);
  }
  EXPECT_EQ(xattr(hidden, "user.ostrel.status"), "excluded");
  EXPECT_TRUE(vaultFilesNamed("device-only", ".secret.txt").empty());
  // What failed on the way is past once the files landed.
  EXPECT_TRUE(eventually([&] { return hostStatus()["domains"][0]["lastError"].is_null(); }, 30s))
      << hostStatus()["domains"][0]["lastError"];
}

// Many small files at once: every one lands once, with its own bytes.
TEST_F(WritePath, AThousandSmallFilesLandEachOnceWithTheirBytes) {
  const fs::path tree = dir_ / "many";
  fs::create_directories(tree);
  std::map<std::string, std::string> bytes;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    bytes[name] = std::string(static_cast<std::size_t>(i % 97 + 1), static_cast<char>('a' + i % 26)) +
                  std::to_string(i);
    writeFile(tree / name, bytes[name]);
  }
  Outcome copy = run("cp -r " + quoted(tree) + " " + quoted(at("Device + Cloud/")) + " 2>&1", 300);
  ASSERT_EQ(copy.status, 0) << copy.output;
  ASSERT_TRUE(eventually([&] { return vaultFiles("device-and-cloud").size() >= 1000; }, 300s))
      << vaultFiles("device-and-cloud").size() << " in the vault";
  ASSERT_TRUE(eventually([&] { return hostStatus()["domains"][0]["pending"].empty(); }, 60s)) << hostStatus();

  std::map<std::string, int> landed;
  for (const auto& file : vaultFiles("device-and-cloud")) {
    if (file.value("folder", "") != "many") continue;
    const std::string name = file.value("filename", "");
    ++landed[name];
    EXPECT_EQ(blob(file.value("id", "")), bytes[name]) << name;
  }
  EXPECT_EQ(landed.size(), bytes.size());
  for (const auto& [name, count] : landed) EXPECT_EQ(count, 1) << name << " landed more than once";
  // Read back through the folder, from the bytes kept at upload.
  for (const char* name : {"f0.txt", "f500.txt", "f999.txt"}) {
    EXPECT_EQ(readAll(at(std::string("Device + Cloud/many/") + name)), bytes[name]) << name;
  }
}

// A dropped file whose name the vault has, before the drop (learnt only when
// the listing arrives) or after it, stays in sight under a conflict name and
// is added under its own name only once the vault's file is gone.
TEST_F(WritePath, AFileWhoseNameTheVaultHasStandsInConflict) {
  // After: the vault gets the name while the file is still being written.
  const fs::path report = at("Device only/report.txt");
  const fs::path reportAside = at("Device only/report (conflict 1).txt");
  int writer = ::open(report.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ASSERT_EQ(::write(writer, "mine", 4), 4);
  json added = control("/test/files/add", {{"filename", "report.txt"}, {"residency", "device-only"},
                                           {"contentBase64", "dGhlaXJz"}});  // "theirs"
  ASSERT_EQ(added.value("ok", false), true) << added;
  const std::string theirs = added["id"];
  ASSERT_TRUE(eventually([&] { return xattr(report, "user.ostrel.id") == theirs; }));
  ::close(writer);
  ASSERT_TRUE(eventually([&] { return xattr(reportAside, "user.ostrel.status") == "conflict"; }))
      << xattr(report, "user.ostrel.status").value_or("none");
  EXPECT_EQ(readAll(reportAside), "mine");
  EXPECT_EQ(readAll(report), "theirs");
  EXPECT_NE(xattr(reportAside, "user.ostrel.error").value_or("").find("already has a file named"), std::string::npos);

  ASSERT_EQ(control("/test/files/remove", {{"id", theirs}}).value("ok", false), true);
  ASSERT_TRUE(eventually([&] { return vaultFilesNamed("device-only", "report.txt").size() == 1; }, 60s));
  EXPECT_EQ(blob(vaultFilesNamed("device-only", "report.txt")[0]["id"]), "mine");
  EXPECT_TRUE(eventually([&] { return !fs::exists(reportAside); }));

  // Before, unseen: dropped while the companion app was away and nothing
  // was listed.
  stopCompanion();
  crashAndRestart();
  const fs::path welcome = at("Device only/Welcome.txt");
  Outcome copy = run("cp " + quoted(source("Welcome.txt", "my welcome")) + " " + quoted(welcome) + " 2>&1");
  ASSERT_EQ(copy.status, 0) << copy.output;
  startCompanion({});
  const fs::path welcomeAside = at("Device only/Welcome (conflict 1).txt");
  ASSERT_TRUE(eventually([&] { return xattr(welcomeAside, "user.ostrel.status") == "conflict"; }, 60s))
      << xattr(welcome, "user.ostrel.status").value_or("none") << "\nthe host's log:\n" << readAll(hostLog());
  EXPECT_EQ(readAll(welcomeAside), "my welcome");
  EXPECT_EQ(vaultFilesNamed("device-only", "Welcome.txt").size(), 1u) << "sent under a name the vault has";
  // The kernel learns of the name's new file from the change checker.
  EXPECT_TRUE(eventually([&] { return readAll(welcome) != "my welcome"; }, 30s));
}

// A second drop of a name that landed (cp, a shell's `>`) is taken: it
// stands beside the vault's file in conflict, which stays as it was, and
// takes the name once that file is gone.
TEST_F(WritePath, ASecondDropOfANameStandsInConflictUntilTheFirstIsGone) {
  const fs::path first = at("Device only/a.txt");
  ASSERT_EQ(run("cp " + quoted(source("a.txt", "first")) + " " + quoted(first)).status, 0);
  auto id = vaultIdOf(first);
  ASSERT_TRUE(id.has_value()) << xattr(first, "user.ostrel.status").value_or("none");
  struct stat before {};
  ASSERT_EQ(::stat(first.c_str(), &before), 0);

  // With its times: they are the new file's, not the vault file's.
  const fs::path other = source("other.txt", "the second");
  ASSERT_EQ(run("touch -d @1000000000 " + quoted(other)).status, 0);
  Outcome copy = run("cp -p " + quoted(other) + " " + quoted(first) + " 2>&1");
  ASSERT_EQ(copy.status, 0) << copy.output;
  Outcome shell = run("printf third > " + quoted(first) + " 2>&1");
  ASSERT_EQ(shell.status, 0) << shell.output;
  const fs::path second = at("Device only/a (conflict 1).txt");
  const fs::path third = at("Device only/a (conflict 2).txt");
  for (const auto& aside : {second, third}) {
    ASSERT_TRUE(eventually([&] { return xattr(aside, "user.ostrel.status") == "conflict"; }))
        << aside << ": " << xattr(aside, "user.ostrel.status").value_or("none");
    EXPECT_NE(xattr(aside, "user.ostrel.error").value_or("").find("\u201Ca.txt\u201D"), std::string::npos);
  }
  EXPECT_EQ(readAll(second), "the second");
  struct stat copied {};
  ASSERT_EQ(::stat(second.c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(readAll(third), "third");
  Outcome listed = run("ls " + quoted(at("Device only")));
  EXPECT_NE(listed.output.find("a (conflict 1).txt"), std::string::npos) << listed.output;

  // The vault's file is untouched, here and in the vault.
  struct stat after {};
  ASSERT_EQ(::stat(first.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(readAll(first), "first");
  EXPECT_EQ(xattr(first, "user.ostrel.id"), id);
  EXPECT_EQ(vaultFilesNamed("device-only", "a.txt").size(), 1u);
  EXPECT_EQ(blob(*id), "first");

  // Removable as any conflict; the other one takes the name once it is free.
  ASSERT_EQ(::unlink(third.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(control("/test/files/remove", {{"id", *id}}).value("ok", false), true);
  ASSERT_TRUE(eventually(
      [&] {
        auto named = vaultFilesNamed("device-only", "a.txt");
        return named.size() == 1 && named[0]["id"] != *id;
      },
      60s))
      << "the host's log:\n" << readAll(hostLog());
  EXPECT_EQ(blob(vaultFilesNamed("device-only", "a.txt")[0]["id"]), "the second");
  EXPECT_TRUE(eventually([&] { return !fs::exists(second) && readAll(first) == "the second"; }));
  EXPECT_TRUE(vaultFilesNamed("device-only", "a (conflict 2).txt").empty());
}

TEST_F(WritePath, ThreeFailedUploadsDeadLetterTheFileAndUnregisterKeepsIt) {
  for (const char* path : {"/vault/finder/ingest", "/vault/finder/ingest-stream"}) {
    ASSERT_EQ(control("/test/fault", {{"path", path}, {"status", 500}, {"body", "{\"error\":\"disk on fire\"}"}})
                  .value("ok", false),
              true);
  }
  const fs::path dropped = at("Device + Cloud/doomed.txt");
  ASSERT_EQ(run("cp " + quoted(source("doomed.txt", "doomed")) + " " + quoted(dropped)).status, 0);
  ASSERT_TRUE(eventually([&] { return xattr(dropped, "user.ostrel.status") == "excluded"; }, 30s))
      << xattr(dropped, "user.ostrel.status").value_or("none");
  EXPECT_EQ(xattr(dropped, "user.ostrel.error").value_or("").rfind("Could not add doomed.txt after 3 attempts: ", 0),
            0u)
      << xattr(dropped, "user.ostrel.error").value_or("");

  json removed = tool("unregister");
  ASSERT_EQ(removed["ok"], true) << removed;
  ASSERT_EQ(removed["preservedAt"].size(), 1u) << removed;
  fs::path kept = removed["preservedAt"][0].get<std::string>();
  EXPECT_EQ(readAll(kept / "Device + Cloud" / "doomed.txt"), "doomed");
}

TEST_F(WritePath, AGibibyteGoesThroughTheStreamingIngest) {
  stopCompanion();
  startCompanion({"--stream-ingest"});
  EXPECT_EQ(tool("signal")["ok"], true);
  const fs::path big = dir_ / "big.bin";
  ASSERT_EQ(run("head -c 1073741824 /dev/zero > " + quoted(big) + " && printf end >> " + quoted(big)).status, 0);
  ASSERT_EQ(run("cp " + quoted(big) + " " + quoted(at("Device + Cloud/")), 300).status, 0);
  auto id = vaultIdOf(at("Device + Cloud/big.bin"), 300s);
  ASSERT_TRUE(id.has_value());
  fs::path stored = dir_ / "XDG_DATA_HOME" / "ostrel-companion" / "vault" / "blobs" / *id;
  EXPECT_EQ(fs::file_size(stored), fs::file_size(big));
  EXPECT_EQ(run("cmp " + quoted(stored) + " " + quoted(big), 300).status, 0);
}

}  // namespace
