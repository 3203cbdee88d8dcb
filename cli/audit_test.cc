/*
 * Drives the pending-audit functions against a temporary state directory and an in-process HTTP
 * server. AuditServer runs an httplib server on a loopback port in its own thread, keeps every
 * POST /v1/audit body and answers 200, or 500 after refuse(). Its cloud() builds the client that
 * sync_pending posts through. Table cases pin down which names count as pending and which lease
 * ids can name a file. Fixture tests check file modes, exclusive creation, which files a sync
 * removes, and that the first failing file stops the sync and stays.
 */
#include "cli/audit.h"

#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/cloud.h"
#include "cli/state.h"
#include "cli/test_support.h"
#include "common/testing.h"

namespace fs = std::filesystem;

namespace {

// Accepts POST /v1/audit on 127.0.0.1 and keeps the bodies; answers `status` to each.
class AuditServer {
 public:
  // The handler is registered before binding, and bind_to_any_port picks a free port. The loop
  // then waits until the listening thread is up, so no request races the start.
  AuditServer() {
    m_server.Post("/v1/audit",
                  [this](const httplib::Request& request, httplib::Response& response) {
                    // The handler runs on the server's thread while bodies() is read from the test
                    // thread, so both take m_mutex.
                    std::lock_guard lock(m_mutex);
                    m_bodies.push_back(request.body);
                    response.status = m_status;
                    // A refusal carries an "error" of word characters, which the client turns into
                    // "control plane HTTP 500: storage_failed", the message the refused case
                    // expects.
                    response.set_content(m_status == 200 ? "{}" : R"({"error":"storage_failed"})",
                                         "application/json");
                  });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~AuditServer() {
    // stop() comes first because listen_after_bind returns only once the server is stopped;
    // joining before it would block.
    m_server.stop();
    m_thread.join();
  }

  Cloud cloud() const {
    return *Cloud::create("http://127.0.0.1:" + std::to_string(m_port), SecretText::copy_of("t"));
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(m_mutex);
    return m_bodies;
  }
  void refuse() { m_status = 500; }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::string> m_bodies;
  int m_status = 200;
};

struct NameCase {
  std::string name;
  std::string file;
  bool pending;
};

class PendingNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(PendingNameTest, OnlyAJsonExtensionAfterAStem) {
  EXPECT_EQ(pending_name(GetParam().file), GetParam().pending);
}

// Only what follows the last dot is the extension. "a.b.json" has stem "a.b" and counts, ".json"
// has an empty stem, "a.json.tmp" ends in "tmp", and "a.JSON" fails because case matters.
INSTANTIATE_TEST_SUITE_P(
    Names, PendingNameTest,
    testing::Values(NameCase{"plain", "a.json", true}, NameCase{"two_dots", "a.b.json", true},
                    NameCase{"no_stem", ".json", false}, NameCase{"upper_case", "a.JSON", false},
                    NameCase{"temporary", "a.json.tmp", false},
                    NameCase{"text", "notes.txt", false}, NameCase{"no_dot", "json", false},
                    NameCase{"dot_dot", "..", false}),
    CaseName());

struct LeaseCase {
  std::string name;
  std::string answer;
};

class LeaseIdTest : public testing::TestWithParam<LeaseCase> {};

TEST_P(LeaseIdTest, RefusesWhatCannotBeAPlainName) {
  EXPECT_THAT(lease_id(Json::parse(GetParam().answer)), FailsWith("invalid protocol field"));
}

INSTANTIATE_TEST_SUITE_P(
    Leases, LeaseIdTest,
    testing::Values(LeaseCase{"absent", "{}"}, LeaseCase{"number", R"({"id":7})"},
                    LeaseCase{"empty", R"({"id":""})"}, LeaseCase{"dot", R"({"id":"."})"},
                    LeaseCase{"dot_dot", R"({"id":".."})"}, LeaseCase{"slash", R"({"id":"a/b"})"},
                    LeaseCase{"nul", "{\"id\":\"a\\u0000b\"}"}, LeaseCase{"not_object", "[]"}),
    CaseName());

TEST(LeaseId, TakesAPlainName) {
  // Only the exact components "." and ".." are refused; a name that merely starts with dots is
  // kept.
  EXPECT_EQ(*lease_id(Json::parse(R"({"id":"..a"})")), "..a");
}

class PendingTest : public testing::Test {
 protected:
  std::string audit() const { return m_state / "audit"; }
  static Json record(std::string_view lease) {
    return Json{{"exitCode", nullptr}, {"leaseId", lease}, {"phase", "failed"}};
  }

  TempDir m_state;
};

TEST_F(PendingTest, StoresAPrivateRecordOnceAndNeverOverwrites) {
  const auto path = store_pending(m_state.path(), Json{{"id", "L1"}}, record("L1"));
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, audit() + "/L1.json");
  // The stored file is the indented form with no trailing newline, not the compact form that is
  // posted.
  EXPECT_EQ(slurp(*path),
            "{\n  \"exitCode\": null,\n  \"leaseId\": \"L1\",\n  \"phase\": \"failed\"\n}");
  struct stat info {};
  ASSERT_EQ(::stat(audit().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const std::string before = slurp(*path);
  // The same lease id comes again with a different record. Creation is exclusive, so this fails
  // with EEXIST and the first record's bytes stay.
  EXPECT_THAT(store_pending(m_state.path(), Json{{"id", "L1"}}, record("other")),
              FailsWith("File exists (os error 17)"));
  EXPECT_EQ(slurp(*path), before);
}

TEST_F(PendingTest, SyncPostsAndRemovesPendingFilesOnly) {
  AuditServer server;
  fs::create_directory(audit());
  // The body is already compact JSON, so the posted body equals the file's bytes exactly.
  write_file(audit() + "/a.json", R"({"any":"json"})", 0600);
  // These three names fail pending_name, so they are neither posted nor removed.
  write_file(audit() + "/notes.txt", "kept", 0600);
  write_file(audit() + "/a.JSON", "{}", 0600);
  write_file(audit() + "/.json", "{}", 0600);
  ASSERT_THAT(sync_pending(m_state.path(), server.cloud()), IsOk());
  EXPECT_EQ(server.bodies(), std::vector<std::string>{R"({"any":"json"})"});
  EXPECT_FALSE(fs::exists(audit() + "/a.json"));
  EXPECT_TRUE(fs::exists(audit() + "/notes.txt"));
  EXPECT_TRUE(fs::exists(audit() + "/a.JSON"));
  EXPECT_TRUE(fs::exists(audit() + "/.json"));
}

TEST_F(PendingTest, SyncCreatesAMissingDirectory) {
  AuditServer server;
  // With no audit folder at all, the sync still succeeds; it creates the folder with mode 0700 and
  // posts nothing.
  ASSERT_THAT(sync_pending(m_state.path(), server.cloud()), IsOk());
  struct stat info {};
  ASSERT_EQ(::stat(audit().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(server.bodies().empty());
}

struct BrokenCase {
  std::string name;
  std::string kind;  // "invalid_json", "directory", "refused"
  std::string expected;
};

class BrokenPendingTest : public PendingTest, public testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenPendingTest, StopsAtTheFailingFileWhichStays) {
  const BrokenCase& c = GetParam();
  AuditServer server;
  fs::create_directory(audit());
  const std::string broken = audit() + "/broken.json";
  // Each kind fails at a different step: parsing the file, reading a directory (EISDIR) or the
  // server refusing the post.
  if (c.kind == "invalid_json") write_file(broken, "{not json", 0600);
  if (c.kind == "directory") fs::create_directory(broken);
  if (c.kind == "refused") {
    write_file(broken, "{}", 0600);
    server.refuse();
  }
  EXPECT_THAT(sync_pending(m_state.path(), server.cloud()), FailsWithPrefix(c.expected));
  EXPECT_TRUE(fs::exists(broken));
}

INSTANTIATE_TEST_SUITE_P(
    Broken, BrokenPendingTest,
    testing::Values(BrokenCase{"invalid_json", "invalid_json", "syntax error"},
                    BrokenCase{"directory", "directory", "Is a directory (os error 21)"},
                    BrokenCase{"refused", "refused", "control plane HTTP 500: storage_failed"}),
    CaseName());

TEST_F(PendingTest, AuditSyncWithoutASessionTouchesNothing) {
  Config config;
  config.api = "http://127.0.0.1:9";
  config.device_id = "dev";
  std::ostringstream out;
  // The session step fails before the audit folder is touched, so nothing is printed and no folder
  // is created.
  EXPECT_FALSE(audit_sync(m_state.path(), config, out).has_value());
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(fs::exists(audit()));
}

}  // namespace
