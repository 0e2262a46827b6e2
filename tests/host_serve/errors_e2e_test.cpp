// What the user learns of a refusal beyond its errno: the sentence on the
// item, one line in the log, cleared by a later success; and what
// `ostrel-fphost status` says of each domain while a host serves it.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/host_serve/e2e_session.hpp"

namespace {

using namespace ostrel::testing;
using namespace std::chrono_literals;

class Errors : public E2eSession {
 protected:
  std::string folderPrefix() const override { return "errors-e2e-"; }

  json domainStatus() const { return hostStatus()["domains"][0]; }

  std::size_t linesOfLog(const std::string& text) const {
    std::size_t lines = 0;
    std::istringstream log(readAll(hostLog()));
    for (std::string line; std::getline(log, line);) lines += line.find(text) != std::string::npos;
    return lines;
  }
};

TEST_F(Errors, ARefusalLeavesItsSentenceUntilALaterMoveSucceeds) {
  const fs::path welcome = at("Device only/Welcome.txt");
  ASSERT_TRUE(fs::exists(welcome));

  // Refused by the host itself: vault files keep their names.
  errno = 0;
  EXPECT_EQ(::rename(welcome.c_str(), at("Device only/Hello.txt").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  const std::string renamed = "\u201CWelcome.txt\u201D can\u2019t be renamed: the vault keeps the names of its files "
                              "and folders.";
  EXPECT_EQ(xattr(welcome, "user.ostrel.error"), renamed);
  EXPECT_EQ(linesOfLog(renamed), 1u) << readAll(hostLog());
  json status;
  ASSERT_TRUE(eventually([&] {
    status = domainStatus();
    return status["lastError"].is_object() && status["lastError"]["error"] == renamed;
  }, 30s)) << status;
  EXPECT_EQ(status["serving"], true);
  EXPECT_EQ(status["reachable"], true);
  EXPECT_EQ(status["lastError"]["name"], "Welcome.txt");

  // Refused by the extension: the companion app is away (the place it was
  // to go was listed before).
  ASSERT_TRUE(fs::exists(at("Cloud only")));
  for (const auto& entry : fs::directory_iterator(at("Cloud only"))) (void)entry;
  stopCompanion();
  errno = 0;
  EXPECT_EQ(::rename(welcome.c_str(), at("Cloud only/Welcome.txt").c_str()), -1);
  EXPECT_EQ(errno, EHOSTDOWN);
  const std::string away = xattr(welcome, "user.ostrel.error").value_or("");
  EXPECT_NE(away.find("isn\u2019t running"), std::string::npos) << away;
  EXPECT_EQ(linesOfLog("\"Welcome.txt\" was not moved: " + away), 1u) << readAll(hostLog());
  // The status is written after each change check: one may have seen the
  // companion app gone before the refusal came.
  ASSERT_TRUE(eventually([&] {
    status = domainStatus();
    return status["reachable"] == false && status["lastError"]["error"] == away;
  }, 30s)) << status;

  // Back, and moved: nothing is wrong with the file any more.
  startCompanion({});
  ASSERT_TRUE(eventually([&] { return (status = domainStatus())["reachable"] == true; }, 30s)) << status;
  ASSERT_EQ(::rename(welcome.c_str(), at("Cloud only/Welcome.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(xattr(at("Cloud only/Welcome.txt"), "user.ostrel.error"), std::nullopt);

  // A host that stopped serves nothing and knows nothing of the companion app.
  stopHost();
  status = domainStatus();
  EXPECT_EQ(status["serving"], false);
  EXPECT_EQ(status["reachable"], nullptr);
  EXPECT_EQ(status["lastError"]["error"], away) << "the last error outlives the host";
}

TEST_F(Errors, StatusCountsTheBytesOfWhatIsUploading) {
  stopCompanion();
  startCompanion({"--stream-ingest"});
  // The companion app takes its time to answer, so the upload is seen under
  // way; the streaming ingest reads the staged bytes as it sends them.
  for (const char* path : {"/vault/finder/ingest", "/vault/finder/ingest-stream"}) {
    ASSERT_EQ(control("/test/fault", {{"path", path}, {"delayMs", 6000}, {"times", 1}}).value("ok", false), true);
  }
  const std::string bytes(256 << 10, 'x');
  const fs::path dropped = at("Device only/big.bin");
  ASSERT_EQ(run("cp " + quoted(source("big.bin", bytes)) + " " + quoted(dropped)).status, 0);
  json status;
  ASSERT_TRUE(eventually([&] { return (status = domainStatus())["uploading"]["files"] == 1; }, 30s)) << status;
  EXPECT_EQ(status["uploading"]["bytesTotal"], bytes.size());
  EXPECT_LE(status["uploading"]["bytesDone"].get<std::int64_t>(), static_cast<std::int64_t>(bytes.size()));
  ASSERT_TRUE(eventually([&] { return (status = domainStatus())["uploading"]["bytesDone"] == bytes.size(); }, 30s))
      << status;
  auto id = vaultIdOf(dropped, 30s);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(blob(*id), bytes);
  ASSERT_TRUE(eventually([&] { return (status = domainStatus())["uploading"]["files"] == 0; }, 30s)) << status;
  EXPECT_EQ(status["uploading"]["bytesTotal"], 0);
}

}  // namespace
