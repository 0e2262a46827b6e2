// The content cache on a real mount: what df and du report, the cache's
// limit and the order it evicts in, and `ostrel-fphost evict`.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "tests/host_serve/e2e_session.hpp"

namespace ostrel::testing {
namespace {

constexpr std::size_t fileSize = 256 << 10;

class CacheEndToEnd : public E2eSession {
 protected:
  std::string folderPrefix() const override { return "cache-e2e-"; }

  // A "Cloud only" file stored by the companion app, once the folder shows it.
  fs::path addCloudFile(const std::string& name, char fill) { return addFile(name, fill, "Cloud only", fileSize); }

  fs::path addFile(const std::string& name, char fill, const std::string& folder, std::size_t size) {
    std::string bytes(size, fill);
    bytes[0] = 'H';
    fs::path plain = source(name, bytes);
    const std::string residency = folder == "Cloud only" ? "cloud-only" : "device-only";
    json body{{"filename", name}, {"residency", residency},
              {"contentBase64", run("base64 -w0 " + quoted(plain)).output}};
    fs::path request = source(name + ".json", body.dump());
    json shake = handshake();
    json added = json::parse(
        run("curl -s -X POST -H 'Content-Type: application/json' -H 'X-Ostrel-Sync-Token: " +
            shake.value("token", std::string()) + "' --data @" + quoted(request) + " 'http://127.0.0.1:" +
            std::to_string(shake.value("port", 0)) + "/test/files/add'")
            .output,
        nullptr, false);
    EXPECT_EQ(added.value("ok", false), true) << added;
    fs::path path = at(folder + "/" + name);
    EXPECT_TRUE(eventually([&] { return fs::exists(path); }, 30s)) << name << " never showed";
    return path;
  }

  // Reads the file whole through the mount and checks its bytes.
  void readThrough(const fs::path& path) {
    ASSERT_EQ(readAll(path), readAll(dir_ / "sources" / path.filename())) << path;
  }

  std::string statusOf(const fs::path& path) const { return xattr(path, "user.ostrel.status").value_or("?"); }
  bool becomes(const fs::path& path, const std::string& status) const {
    return eventually([&] { return statusOf(path) == status; });
  }
  blkcnt_t blocksOf(const fs::path& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_blocks : -1;
  }

  Outcome evict(const std::vector<fs::path>& paths) const {
    std::string command = host_.string() + " evict";
    for (const auto& path : paths) command += " " + quoted(path);
    return run(command + " 2>/dev/null");
  }

  // Replaces the host the tool started by one serving with `words` added.
  void restartHostWith(std::vector<std::string> words) {
    stopHost();
    ASSERT_TRUE(eventually([&] { return !mounted(mountPoint()); }, 30s));
    words.insert(words.begin(), {host_.string(), "serve"});
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "host.err").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t host = -1;
    ASSERT_EQ(::posix_spawn(&host, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] { return mounted(mountPoint()) && fs::exists(at("Device only")); }, 60s))
        << readAll(dir_ / "host.err");
  }

  fs::path firstFileIn(const std::string& folder) const {
    for (const auto& entry : fs::directory_iterator(at(folder))) {
      if (entry.is_regular_file() && entry.file_size() > 0) return entry.path();
    }
    ADD_FAILURE() << "no file in " << folder;
    return {};
  }
};

TEST_F(CacheEndToEnd, DfReportsTheLocalDiskAndDuCountsWhatIsOnThisDevice) {
  struct statvfs mount {}, local {};
  ASSERT_EQ(::statvfs(mountPoint().c_str(), &mount), 0);
  ASSERT_EQ(::statvfs((dir_ / "XDG_STATE_HOME").c_str(), &local), 0);
  EXPECT_GT(mount.f_blocks, 0u);
  EXPECT_EQ(mount.f_blocks * mount.f_frsize, local.f_blocks * local.f_frsize);
  EXPECT_GT(mount.f_bavail, 0u);
  // df itself says so, not zeros.
  Outcome df = run("df -P " + quoted(mountPoint()));
  EXPECT_EQ(df.status, 0);
  EXPECT_EQ(df.output.find(" 0 "), std::string::npos) << df.output;

  fs::path cloud = addCloudFile("photo.raw", 'p');
  EXPECT_EQ(blocksOf(cloud), 0);
  EXPECT_EQ(run("du -s --block-size=1 " + quoted(cloud)).output.substr(0, 2), "0\t");
  readThrough(cloud);
  ASSERT_TRUE(becomes(cloud, "downloaded"));
  EXPECT_TRUE(eventually([&] { return blocksOf(cloud) >= static_cast<blkcnt_t>(fileSize / 512); }));

  fs::path device = firstFileIn("Device only");
  EXPECT_EQ(blocksOf(device), static_cast<blkcnt_t>((fs::file_size(device) + 511) / 512));
}

TEST_F(CacheEndToEnd, TheCacheKeepsToItsLimitByEvictingTheLeastRecentlyUsedCopy) {
  // Two copies fit, a third does not.
  restartHostWith({"--cache-limit", std::to_string(fileSize * 5 / 2 / 1024) + "K"});
  fs::path a = addCloudFile("a.bin", 'a');
  fs::path b = addCloudFile("b.bin", 'b');
  fs::path c = addCloudFile("c.bin", 'c');
  // The oldest copy, but one the device keeps: it neither goes nor counts.
  fs::path device = firstFileIn("Device only");
  ASSERT_FALSE(readAll(device).empty());
  readThrough(a);
  ASSERT_TRUE(becomes(a, "downloaded"));
  readThrough(b);
  ASSERT_TRUE(becomes(b, "downloaded"));
  readThrough(a);  // b is now the least recently used
  readThrough(c);
  ASSERT_TRUE(becomes(c, "downloaded"));
  EXPECT_TRUE(becomes(b, "cloud"));
  EXPECT_EQ(statusOf(a), "downloaded");
  // What was evicted comes back whole.
  readThrough(b);
  EXPECT_TRUE(becomes(b, "downloaded"));
  EXPECT_TRUE(becomes(a, "cloud"));
  EXPECT_EQ(statusOf(device), "downloaded");
}

TEST_F(CacheEndToEnd, EvictFreesCloudCopiesAndReportsWhatItRefusedPathByPath) {
  fs::path read = addCloudFile("read.bin", 'r');
  fs::path untouched = addCloudFile("untouched.bin", 'u');
  fs::path device = firstFileIn("Device only");
  readThrough(read);
  ASSERT_FALSE(readAll(device).empty());
  ASSERT_TRUE(becomes(read, "downloaded"));
  ASSERT_TRUE(becomes(device, "downloaded"));

  platform::UniqueFd open(::open(read.c_str(), O_RDONLY));
  ASSERT_TRUE(open);
  Outcome refused = evict({read, device, untouched, dir_ / "sources" / "read.bin"});
  EXPECT_EQ(refused.status, 1);
  json report = json::parse(refused.output, nullptr, false);
  ASSERT_EQ(report["results"].size(), 4u) << refused.output;
  struct Expected {
    std::string outcome;
    int code;
  };
  const Expected expected[] = {{"refused", EBUSY}, {"refused", EPERM}, {"notDownloaded", 0}, {"refused", ENOENT}};
  for (std::size_t i = 0; i < 4; ++i) {
    const json& result = report["results"][i];
    EXPECT_EQ(result["outcome"], expected[i].outcome) << result;
    if (expected[i].code) {
      EXPECT_EQ(result["error"]["code"], expected[i].code) << result;
    }
  }
  EXPECT_EQ(statusOf(read), "downloaded");
  EXPECT_EQ(statusOf(device), "downloaded");

  // More paths than one request to the host can carry: every one is answered.
  std::string names;
  for (int i = 0; i < 3000; ++i) names += " " + untouched.filename().string();
  Outcome many = run("sh -c 'cd \"$0\" && exec \"$1\" evict" + names + "' " + quoted(untouched.parent_path()) + " " +
                     quoted(host_) + " 2>" + quoted(dir_ / "evict.err"));
  EXPECT_EQ(many.status, 0) << readAll(dir_ / "evict.err");
  EXPECT_EQ(json::parse(many.output, nullptr, false)["results"].size(), 3000u);

  open = {};
  Outcome freed = evict({read});
  EXPECT_EQ(freed.status, 0) << freed.output;
  report = json::parse(freed.output, nullptr, false);
  EXPECT_EQ(report["results"][0]["outcome"], "evicted") << freed.output;
  EXPECT_GE(report["results"][0]["bytes"].get<std::uint64_t>(), fileSize);
  EXPECT_EQ(statusOf(read), "cloud");
  EXPECT_TRUE(eventually([&] { return blocksOf(read) == 0; }));
  readThrough(read);
}

// The cache on a disk of its own, far smaller than the cache's limit (at
// least 1 GiB by default): the disk fills long before the limit is reached.
class SmallCacheDisk : public CacheEndToEnd {
 protected:
  void TearDown() override {
    if (!disk_.empty()) {
      stopHost();
      ::umount2(disk_.c_str(), MNT_DETACH);
    }
    CacheEndToEnd::TearDown();
  }

  // Mounts a tmpfs of `bytes` over the domain's cache folders while no host
  // runs, then lets the tool start one on it.
  void moveCacheToADiskOf(std::size_t bytes) {
    stopHost();
    ASSERT_TRUE(eventually([&] { return !mounted(mountPoint()); }, 30s));
    const fs::path folder = dir_ / "XDG_CACHE_HOME" / "ostrel";
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes) + ",mode=0700").c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a small disk for the cache here (" << std::strerror(errno)
                   << "); this test needs root";
    }
    disk_ = folder;
    json status;
    ASSERT_TRUE(eventually([&] { return (status = tool("status"))["registered"] == true; }, 60s)) << status;
    ASSERT_TRUE(eventually([&] { return mounted(mountPoint()) && fs::exists(at("Cloud only")); }, 60s))
        << readAll(hostLog());
  }

  std::uint64_t usedOnDisk() const {
    struct statvfs space {};
    ::statvfs(disk_.c_str(), &space);
    return (space.f_blocks - space.f_bfree) * space.f_frsize;
  }

  // 0 when the file reads to its end, else the errno its open or a read failed with.
  static int readFails(const fs::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    if (!fd) return errno;
    char buffer[1 << 16];
    for (;;) {
      ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got == 0) return 0;
      if (got < 0) return errno;
    }
  }

  fs::path disk_;
};

TEST_F(SmallCacheDisk, AFullDiskEvictsWhatMayGoAndAFailedDownloadLetsItsSpaceGo) {
  constexpr std::size_t mib = 1 << 20;
  fs::path a = addFile("a.bin", 'a', "Cloud only", mib * 3 / 2);
  fs::path b = addFile("b.bin", 'b', "Cloud only", mib * 3 / 2);
  fs::path c = addFile("c.bin", 'c', "Cloud only", mib * 3 / 2);
  fs::path deviceTooBig = addFile("device-big.bin", 'd', "Device only", 6 * mib);
  fs::path cloudTooBig = addFile("cloud-big.bin", 'e', "Cloud only", 6 * mib);
  ASSERT_NO_FATAL_FAILURE(moveCacheToADiskOf(4 * mib));
  if (disk_.empty()) return;

  readThrough(a);
  ASSERT_TRUE(becomes(a, "downloaded"));
  readThrough(b);
  ASSERT_TRUE(becomes(b, "downloaded"));
  // No room for a third copy on this disk, though far within the limit:
  // the least recently used copy makes room.
  readThrough(c);
  EXPECT_TRUE(becomes(c, "downloaded"));
  EXPECT_EQ(statusOf(a), "cloud");
  EXPECT_EQ(statusOf(b), "downloaded");

  // Larger than the disk: every copy that may go goes, and still the file
  // does not fit. Both residencies tell the cause alike, and the failed
  // download's space is free again once its reader closed it.
  for (const auto& tooBig : {deviceTooBig, cloudTooBig}) {
    SCOPED_TRACE(tooBig.filename().string());
    EXPECT_EQ(readFails(tooBig), ENOSPC);
    EXPECT_TRUE(eventually([&] { return usedOnDisk() < mib / 2; }, 30s)) << usedOnDisk() << " bytes still used";
    EXPECT_EQ(statusOf(tooBig), "cloud");
  }
  // The disk serves again.
  readThrough(b);
  EXPECT_TRUE(becomes(b, "downloaded"));
}

}  // namespace
}  // namespace ostrel::testing
