// The host killed with SIGKILL at many moments of copies and uploads, and
// started again by the tool. Whatever the moment: no file the user's copy
// reported as written is lost (neither in the vault nor in the folder), no
// vault file is cut short, no file hides behind another, and no second copy
// of one stands beside it.

#include <sys/stat.h>

#include <iostream>
#include <map>
#include <set>

#include "tests/host_serve/e2e_session.hpp"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

enum class Copy { files50, oneFile, upload };

struct Kill {
  const char* name;
  Copy copy;
  std::size_t bytes;   // of each file
  std::size_t moment;  // files50: files reported written; oneFile: bytes in the folder; upload: see `Upload`
  bool pauseThere;     // the copy waits at the moment, so the kill lands exactly there
};

// The three moments of an upload.
enum Upload : std::size_t { sending = 0, storedNotHeard = 1, heard = 2 };

constexpr std::size_t MiB = 1 << 20;

const Kill kills[] = {
    {"FilesBeforeTheFirst", Copy::files50, 256 << 10, 0, true},
    {"FilesAfter12", Copy::files50, 256 << 10, 12, true},
    {"FilesAfter25", Copy::files50, 256 << 10, 25, true},
    {"FilesWhileCopying", Copy::files50, 256 << 10, 30, false},
    {"FilesAfterTheLast", Copy::files50, 256 << 10, 50, true},
    {"FileAt1MiB", Copy::oneFile, 64 * MiB, 1 * MiB, true},
    {"FileAt16MiB", Copy::oneFile, 64 * MiB, 16 * MiB, true},
    {"FileAt63MiB", Copy::oneFile, 64 * MiB, 63 * MiB, true},
    {"FileWrittenNotClosed", Copy::oneFile, 64 * MiB, 64 * MiB, true},
    {"FileClosedByCp", Copy::oneFile, 64 * MiB, 64 * MiB, false},
    {"FileOf500MBWhileCopying", Copy::oneFile, 500 * 1000 * 1000, 250 * 1000 * 1000, false},
    {"UploadSending", Copy::upload, 4 * MiB, sending, true},
    {"UploadStoredNotHeard", Copy::upload, 4 * MiB, storedNotHeard, true},
    {"UploadHeard", Copy::upload, 4 * MiB, heard, true},
};

struct Counts {
  std::size_t reported = 0, lost = 0, truncated = 0, hidden = 0, copies = 0;
};

class KillMatrix : public E2eSession {
 protected:
  std::vector<std::string> companionWords() const override { return {"--seed", "demo", "--stream-ingest"}; }
  std::string folderPrefix() const override { return "kills-"; }

  // Writes `bytes` into `target` the way cp does (open, write, close), and
  // notes the name in `reported` once the close succeeded. With a pause it
  // stops after `pauseAt` bytes until `go` exists.
  std::string writerScript() const {
    return "import os, sys\n"
           "target, bytes, pause_at, go, reported = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], "
           "sys.argv[5]\n"
           "f = open(target, 'wb', buffering=0)\n"
           "chunk = b'w' * (1 << 20)\n"
           "done = 0\n"
           "while done < bytes:\n"
           "    if pause_at >= 0 and done >= pause_at:\n"
           "        open(go + '.waiting', 'w').close()\n"
           "        while not os.path.exists(go): os.sched_yield()\n"
           "        pause_at = -1\n"
           "    n = min(len(chunk), bytes - done, pause_at - done if pause_at > done else len(chunk))\n"
           "    f.write(chunk[:n]); done += n\n"
           "if pause_at >= 0:\n"
           "    open(go + '.waiting', 'w').close()\n"
           "    while not os.path.exists(go): os.sched_yield()\n"
           "f.close()\n"
           "open(reported, 'a').write(os.path.basename(target) + '\\n')\n";
  }

  fs::path rowFolder(const Kill& kill) const { return dir_ / "rows" / kill.name; }
  std::vector<std::string> reported(const Kill& kill) const {
    std::vector<std::string> names;
    std::ifstream in(rowFolder(kill) / "reported");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) names.push_back(line);
    }
    return names;
  }

  // Starts the copy of the row and returns once its moment has come.
  FILE* copyUntilTheMoment(const Kill& kill, const std::string& residencyFolder) {
    const fs::path row = rowFolder(kill);
    fs::create_directories(row);
    std::ofstream(row / "writer.py") << writerScript();
    const fs::path go = row / "go";
    std::string command;
    if (kill.copy == Copy::files50) {
      fs::path sources = row / "sources";
      fs::create_directories(sources);
      for (int i = 1; i <= 50; ++i) {
        std::ofstream(sources / (std::string(kill.name) + "-" + std::to_string(i) + ".bin"), std::ios::binary)
            << std::string(kill.bytes, static_cast<char>('a' + i % 26));
      }
      // cp, one file after another; a name is reported once its cp
      // succeeded. With a pause it waits before the file after the moment.
      std::ofstream(row / "copy.sh") << "#!/bin/sh\n"
                                        "sources=$1 target=$2 reported=$3 go=$4 pause=$5 prefix=$6\n"
                                        "for i in $(seq 1 50); do\n"
                                        "  if [ \"$i\" -eq \"$pause\" ]; then\n"
                                        "    touch \"$go.waiting\"; while [ ! -e \"$go\" ]; do sleep 0.02; done\n"
                                        "  fi\n"
                                        "  n=\"$prefix-$i.bin\"\n"
                                        "  cp \"$sources/$n\" \"$target/\" && echo \"$n\" >> \"$reported\"\n"
                                        "done\n"
                                        "if [ \"$pause\" -eq 51 ]; then touch \"$go.waiting\"; fi\n";
      command = "sh " + quoted(row / "copy.sh") + " " + quoted(sources) + " " + quoted(at(residencyFolder)) + " " +
                quoted(row / "reported") + " " + quoted(go) + " " +
                std::to_string(kill.pauseThere ? kill.moment + 1 : 0) + " " + kill.name;
    } else if (kill.copy == Copy::oneFile && !kill.pauseThere) {
      fs::path big = row / (std::string(kill.name) + ".bin");
      run("head -c " + std::to_string(kill.bytes) + " /dev/zero | tr '\\0' 'w' > " + quoted(big));
      std::ofstream(row / "copy.sh") << "#!/bin/sh\ncp \"$1\" \"$2/\" && basename \"$1\" >> \"$3\"\n";
      command = "sh " + quoted(row / "copy.sh") + " " + quoted(big) + " " + quoted(at(residencyFolder)) + " " +
                quoted(row / "reported");
    } else {
      std::size_t pauseAt = kill.copy == Copy::oneFile ? kill.moment : std::size_t(-1);
      command = "python3 " + quoted(row / "writer.py") + " " + quoted(at(residencyFolder + "/" + kill.name + ".bin")) +
                " " + std::to_string(kill.bytes) + " " +
                (kill.copy == Copy::oneFile ? std::to_string(pauseAt) : std::string("-1")) + " " + quoted(go) + " " +
                quoted(row / "reported");
    }
    FILE* copy = ::popen(("timeout 300 " + command + " 2>/dev/null").c_str(), "r");
    if (!copy) return nullptr;

    auto waiting = [&] { return fs::exists(fs::path(go.string() + ".waiting")); };
    switch (kill.copy) {
      case Copy::files50:
        if (kill.pauseThere) {
          EXPECT_TRUE(eventually(waiting, 120s));
        } else {
          EXPECT_TRUE(eventually([&] { return reported(kill).size() >= kill.moment; }, 120s));
        }
        break;
      case Copy::oneFile:
        if (kill.pauseThere) {
          EXPECT_TRUE(eventually(waiting, 120s));
        } else if (kill.moment >= kill.bytes) {
          EXPECT_TRUE(eventually([&] { return !reported(kill).empty(); }, 120s));
        } else {
          EXPECT_TRUE(eventually([&] {
            struct stat st {};
            return ::stat(at(residencyFolder + "/" + kill.name + ".bin").c_str(), &st) == 0 &&
                   static_cast<std::size_t>(st.st_size) >= kill.moment;
          }, 120s));
        }
        break;
      case Copy::upload: {
        const fs::path dropped = at(residencyFolder + "/" + kill.name + ".bin");
        const char* endpoint = "/vault/finder/ingest-stream";
        if (kill.moment == sending) control("/test/fault", {{"path", endpoint}, {"delayMs", 10000}});
        if (kill.moment == storedNotHeard) {
          control("/test/fault", {{"path", endpoint}, {"holdReplyMs", 10000}});
        }
        EXPECT_EQ(::pclose(copy), 0);
        copy = nullptr;
        if (kill.moment == heard) {
          EXPECT_TRUE(vaultIdOf(dropped, 60s).has_value());
        } else {
          EXPECT_TRUE(eventually([&] { return xattr(dropped, "user.ostrel.status") == "uploading"; }, 60s));
          if (kill.moment == storedNotHeard) {
            EXPECT_TRUE(eventually([&] { return !vaultFilesNamed(residencySlug(residencyFolder),
                                                                 dropped.filename().string()).empty(); }, 60s));
          }
        }
        break;
      }
    }
    return copy;
  }

  static std::string residencySlug(const std::string& folder) {
    return folder == "Device only" ? "device-only" : folder == "Cloud only" ? "cloud-only" : "device-and-cloud";
  }

  Counts count(const Kill& kill, const std::string& residencyFolder, std::size_t bytes) {
    Counts counts;
    std::map<std::string, std::vector<std::int64_t>> vault;  // this row's names, their sizes in the vault
    for (const auto& file : vaultFiles(residencySlug(residencyFolder))) {
      std::string name = file.value("filename", "");
      if (name.rfind(kill.name, 0) == 0 && file.value("folder", "").empty()) {
        vault[name].push_back(file.value("size", std::int64_t(-1)));
      }
    }
    for (const auto& [name, sizes] : vault) {
      for (auto size : sizes) counts.truncated += size != static_cast<std::int64_t>(bytes);
      counts.hidden += sizes.size() - 1;  // one name twice: one of them cannot show
    }
    for (const auto& name : reported(kill)) {
      ++counts.reported;
      std::error_code ec;
      if (!vault.count(name) && !fs::exists(at(residencyFolder + "/" + name), ec)) ++counts.lost;
    }
    // A name the copy never wrote: a file shown twice, beside itself
    // ("NAME (conflict 1).bin", "NAME.bin (1A6FD2C7)").
    std::set<std::string> written;
    if (kill.copy == Copy::files50) {
      for (int i = 1; i <= 50; ++i) written.insert(std::string(kill.name) + "-" + std::to_string(i) + ".bin");
    } else {
      written.insert(std::string(kill.name) + ".bin");
    }
    std::error_code listed;
    for (const auto& entry : fs::directory_iterator(at(residencyFolder), listed)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kill.name, 0) == 0 && !written.count(name)) {
        std::cout << "[kill matrix] " << kill.name << ": a second copy, " << name << std::endl;
        ++counts.copies;
      }
    }
    EXPECT_FALSE(listed) << listed.message();
    // A file of the host's that a vault file of the same name covers.
    json status = hostStatus()["domains"][0];
    for (const char* list : {"pending", "excluded"}) {
      for (const auto& record : status[list]) {
        fs::path path = at(record.value("path", ""));
        if (path.filename().string().rfind(kill.name, 0) != 0) continue;
        std::error_code ec;
        if (!fs::exists(path, ec) || xattr(path, "user.ostrel.id")) ++counts.hidden;
      }
    }
    return counts;
  }
};

// Named by its row in test output.
void PrintTo(const Kill& kill, std::ostream* out) { *out << kill.name; }

class KillRows : public KillMatrix, public ::testing::WithParamInterface<Kill> {};

TEST_P(KillRows, NothingWrittenIsLostTruncatedOrHidden) {
  const Kill& kill = GetParam();
  const std::string residencyFolder = kill.copy == Copy::upload ? "Device + Cloud" : "Device only";
  FILE* copy = copyUntilTheMoment(kill, residencyFolder);
  ASSERT_NO_FATAL_FAILURE(crashAndRestart());
  control("/test/faults/clear", json::object());
  // The copy either finished before the kill or failed with it.
  std::ofstream(rowFolder(kill) / "go");
  if (copy) ::pclose(copy);
  // Settled: nothing on its way any more (interrupted and refused files wait for the user).
  EXPECT_TRUE(eventually([&] { return hostStatus()["domains"][0]["pending"].empty(); }, 180s)) << hostStatus().dump();
  Counts counts = count(kill, residencyFolder, kill.bytes);
  std::cout << "[kill matrix] " << kill.name << ": reported " << counts.reported << ", lost " << counts.lost
            << ", truncated in the vault " << counts.truncated << ", hidden " << counts.hidden << ", second copies "
            << counts.copies << std::endl;
  EXPECT_EQ(counts.lost, 0u);
  EXPECT_EQ(counts.truncated, 0u);
  EXPECT_EQ(counts.hidden, 0u);
  EXPECT_EQ(counts.copies, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kills, KillRows, ::testing::ValuesIn(kills),
                         [](const ::testing::TestParamInfo<Kill>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace ostrel::testing
