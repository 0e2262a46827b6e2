/*
 * Sets up provider tests against one shared, scripted companion. Each test starts with every
 * finder endpoint answering 404 and queues its own replies with once(). It drives the provider
 * through lookUp, fetch, create and modify, and reads back what the completions recorded. Helpers
 * build the JSON listings and failures the companion sends. Members are built in declaration
 * order, so the companion, the handshake home and a fresh TMPDIR all exist before the provider.
 * TearDown checks that each path got at least as many requests as replies queued for it.
 */
#pragma once

// A principal talking to a scripted companion app, and completions that
// record what they were handed and how often.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/provider/ostrel_file_provider.hpp"
#include "platform/fileprovider/replicated_extension.hpp"
#include "platform/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_companion.hpp"

namespace ostrel::testing {

namespace fp = platform::fileprovider;

// The four companion endpoints. The ProviderTest constructor scripts each one to a 404 by default.
inline const std::string enumeratePath = "/vault/finder/enumerate";
inline const std::string contentPath = "/vault/finder/content";
inline const std::string reparentPath = "/vault/finder/reparent";
inline const std::string ingestPath = "/vault/finder/ingest";

// Builds one file entry as a listing carries it, with fixed size 5, modifiedAt 10.5 and
// materialized true; the folder key appears only when a folder is given.
inline nlohmann::json record(const std::string& id, const std::string& residency,
                             std::optional<std::string> folder = std::nullopt, const std::string& filename = "f.txt") {
  nlohmann::json file = {{"id", id},           {"filename", filename},       {"size", 5},
                         {"modifiedAt", 10.5}, {"residency", residency},     {"materialized", true}};
  if (folder) file["folder"] = *folder;
  return file;
}

// Wraps the entries as {"ok": true, "files": [...]}, using the reply's default status and content
// type.
inline ScriptedReply listing(const std::vector<nlohmann::json>& files) {
  return ScriptedReply{.body = nlohmann::json{{"ok", true}, {"files", files}}.dump()};
}

inline ScriptedReply failure(int status, std::string body) {
  return ScriptedReply{.status = status, .body = std::move(body), .contentType = "text/plain"};
}

// TMPDIR pointed at a fresh folder while the object lives, so a test sees
// exactly the files the extension left behind.
class ScopedTmpdir {
 public:
  ScopedTmpdir() {
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-tmp-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of pattern's own buffer, so pattern then holds the created
    // folder. A failure throws before TMPDIR is touched.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~ScopedTmpdir() {
    // Restores the earlier TMPDIR, or removes the variable if there was none, then deletes the
    // folder and ignores any errors.
    if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1); else ::unsetenv("TMPDIR");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // Lists only the folder's top level, in whatever order the directory iterator yields.
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) found.push_back(entry.path());
    return found;
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};


struct ItemResult {
  // Counts how often the completion ran, so a test can tell "never called" apart from "called with
  // nothing" and catch double calls.
  int calls = 0;
  fp::ItemPtr item;
  std::optional<fp::Error> error;
};

struct FetchResult {
  int calls = 0;
  std::optional<std::filesystem::path> url;
  fp::ItemPtr item;
  std::optional<fp::Error> error;
};

struct ChangeResult {
  int calls = 0;
  fp::ItemPtr item;
  fp::ItemFields pending;
  bool shouldFetch = false;
  std::optional<fp::Error> error;
};

// A template or proposed item as a host would pass it.
class HostItem final : public fp::Item {
 public:
  HostItem(std::string id, std::string parent, std::string name, std::optional<std::string> type = std::nullopt)
      : id_(std::move(id)), parent_(std::move(parent)), name_(std::move(name)), type_(std::move(type)) {}
  fp::ItemIdentifier itemIdentifier() const override { return id_; }
  fp::ItemIdentifier parentItemIdentifier() const override { return parent_; }
  std::string filename() const override { return name_; }
  std::optional<fp::ContentType> contentType() const override { return type_; }

 private:
  std::string id_, parent_, name_;
  std::optional<std::string> type_;
};

// One companion per test process, never destroyed: the bridge keeps its
// connections alive in a process-wide pool, and a server shutting down
// waits out its keep-alive timeout for each of them.
inline TestCompanion& sharedCompanion() {
  static TestCompanion* companion = new TestCompanion();
  return *companion;
}

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    for (const auto& path : {enumeratePath, contentPath, reparentPath, ingestPath}) {
      // The body names the path, so a request the test never scripted fails with a readable
      // message rather than hanging or passing silently.
      companion.script(path, failure(404, "no script for " + path));
    }
    // Drops requests recorded by earlier tests on the shared companion, so requestPaths and
    // TearDown see only this test's traffic.
    companion.clearRecords();
    home.write(companion.port());
  }

  // Replies queued with once() must all be used, or they would leak into
  // the next test on the shared companion.
  void once(const std::string& path, ScriptedReply reply) {
    // Counts the queued replies per path; TearDown compares these counts against the requests the
    // companion actually saw.
    ++queued_[path];
    companion.scriptOnce(path, std::move(reply));
  }
  void TearDown() override {
    std::map<std::string, std::size_t> used;
    // Counts every request per path, including ones answered by the default 404. For example, two
    // replies queued for enumeratePath with one enumerate request gives 1 < 2 and fails the test.
    for (const auto& request : companion.requests()) ++used[request.path];
    for (const auto& [path, count] : queued_) {
      EXPECT_GE(used[path], count) << "scripted replies for " << path << " left unused";
    }
  }

  ItemResult lookUp(const std::string& id) {
    ItemResult result;
    // The lambda writes into the local result, so lookUp reports the outcome as it stands when
    // provider.item returns.
    provider.item(id, {}, [&](fp::ItemPtr item, std::optional<fp::Error> error) {
      ++result.calls;
      result.item = std::move(item);
      result.error = std::move(error);
    });
    return result;
  }

  FetchResult fetch(const std::string& id, const fp::Request& request = {}) {
    FetchResult result;
    provider.fetchContents(id, std::nullopt, request,
                           [&](std::optional<std::filesystem::path> url, fp::ItemPtr item,
                               std::optional<fp::Error> error) {
                             ++result.calls;
                             result.url = std::move(url);
                             result.item = std::move(item);
                             result.error = std::move(error);
                           });
    return result;
  }

  // The returned completion refers to result, which must outlive every call to it. pending is
  // copied in.
  static auto recordChange(ChangeResult& result) {
    return [&result](fp::ItemPtr item, fp::ItemFields pending, bool shouldFetch, std::optional<fp::Error> error) {
      ++result.calls;
      result.item = std::move(item);
      result.pending = pending;
      result.shouldFetch = shouldFetch;
      result.error = std::move(error);
    };
  }

  ChangeResult create(const HostItem& itemTemplate, std::optional<std::filesystem::path> contents) {
    ChangeResult result;
    // Template fields, options and request are left empty, so only the item and its contents vary
    // between tests.
    provider.createItem(itemTemplate, {}, contents, {}, {}, recordChange(result));
    return result;
  }

  ChangeResult modify(const HostItem& proposed, fp::ItemFields changed) {
    ChangeResult result;
    provider.modifyItem(proposed, {}, changed, std::nullopt, {}, {}, recordChange(result));
    return result;
  }

  // Request paths in the order companion.requests() yields them, for checking which endpoints a
  // call reached and in what sequence.
  std::vector<std::string> requestPaths() const {
    std::vector<std::string> paths;
    for (const auto& request : companion.requests()) paths.push_back(request.path);
    return paths;
  }

  // Declared first because the constructor body scripts it, and every later member may depend on
  // the companion being set up.
  TestCompanion& companion = sharedCompanion();
  std::map<std::string, std::size_t> queued_;
  HandshakeHome home;
  ScopedTmpdir tmpdir;  // after the home, which must not live inside it
  // Built after tmpdir, so any temporary files it creates land in the fresh folder. As the last
  // member it is destroyed first, before TMPDIR is restored.
  OstrelFileProvider provider{fp::Domain{.identifier = "ostrel", .displayName = "Ostrel"},
                              BridgeSettings{.requestTimeout = 5, .streamingTimeout = 5, .grace = 1}};
};

}  // namespace ostrel::testing
