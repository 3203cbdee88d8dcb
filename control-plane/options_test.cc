// The command line, the admin token file and the executable itself.
#include "control-plane/options.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/cloud.h"
#include "common/testing.h"

// Passed to posix_spawn so that the server inherits the test's environment.
extern char** environ;

namespace {

const std::string usage =
    "usage: mirvak-control-plane --listen HOST:PORT --db FILE --admin-token-file FILE "
    "[--tls-cert FILE --tls-key FILE]";

// One row of the table below, holding the arguments given to parse_options and the exact message
// expected.
struct OptionsCase {
  std::string name;
  std::vector<std::string_view> args;
  std::string failure;  // empty: accepted
};

// Lets GoogleTest show only the case's name when it prints a failing parameter.
void PrintTo(const OptionsCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLine : public testing::TestWithParam<OptionsCase> {};

// Each row must have an exact outcome: success, or failure with precisely the listed message.
TEST_P(CommandLine, IsCheckedWhole) {
  const OptionsCase& c = GetParam();
  const Result<Options> options = parse_options(c.args);
  if (c.failure.empty()) {
    EXPECT_THAT(options, IsOk());
  } else {
    EXPECT_THAT(options, FailsWith(c.failure));
  }
}

// The rows cover the address forms, the loopback and TLS rules, and each way the pairs can go
// wrong: a missing flag, a missing value, a repeated flag and an unknown flag. The final lambda
// names each generated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(
        OptionsCase{"Plain",
                    {"--listen", "127.0.0.1:8787", "--db", "cp.sqlite", "--admin-token-file", "t"},
                    ""},
        OptionsCase{
            "AnyOrder", {"--db", "d", "--admin-token-file", "t", "--listen", "[::1]:0"}, ""},
        OptionsCase{
            "Localhost", {"--listen", "localhost:1", "--db", "d", "--admin-token-file", "t"}, ""},
        OptionsCase{"Tls",
                    {"--listen", "0.0.0.0:443", "--db", "d", "--admin-token-file", "t",
                     "--tls-cert", "c", "--tls-key", "k"},
                    ""},
        OptionsCase{
            "PlainElsewhere",
            {"--listen", "0.0.0.0:8787", "--db", "d", "--admin-token-file", "t"},
            "plain HTTP is served only on a loopback address; give --tls-cert and --tls-key"},
        OptionsCase{
            "CertWithoutKey",
            {"--listen", "127.0.0.1:1", "--db", "d", "--admin-token-file", "t", "--tls-cert", "c"},
            "--tls-cert and --tls-key go together"},
        OptionsCase{"MissingDb", {"--listen", "127.0.0.1:1", "--admin-token-file", "t"}, usage},
        OptionsCase{
            "MissingValue", {"--listen", "127.0.0.1:1", "--db", "d", "--admin-token-file"}, usage},
        OptionsCase{
            "Repeated",
            {"--listen", "127.0.0.1:1", "--db", "d", "--db", "e", "--admin-token-file", "t"},
            usage},
        OptionsCase{
            "Unknown",
            {"--listen", "127.0.0.1:1", "--db", "d", "--admin-token-file", "t", "--token", "x"},
            usage},
        OptionsCase{"NoPort",
                    {"--listen", "127.0.0.1", "--db", "d", "--admin-token-file", "t"},
                    "invalid listen address"},
        OptionsCase{"PortTooLarge",
                    {"--listen", "127.0.0.1:65536", "--db", "d", "--admin-token-file", "t"},
                    "invalid listen address"},
        OptionsCase{"BareIpv6",
                    {"--listen", "::1:8787", "--db", "d", "--admin-token-file", "t"},
                    "invalid listen address"},
        OptionsCase{"PortNotNumber",
                    {"--listen", "127.0.0.1:80x", "--db", "d", "--admin-token-file", "t"},
                    "invalid listen address"}),
    [](const auto& p) { return p.param.name; });

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the array must be writable; each test gets its own
    // directory.
    char dir[] = "/tmp/mirvak-cp-options-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    m_dir = dir;
  }
  // Removes the directory along with everything the test wrote into it.
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string write(const std::string& name, std::string_view content) const {
    const std::string path = m_dir + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string m_dir;
};

using AdminTokenFile = TempDir;

// Covers the boundary at 32 bytes, the stripping of \n and \r\n, an empty file, a file past the
// 4096-byte limit, and a missing file whose OS error message is checked exactly.
TEST_F(AdminTokenFile, HoldsAtLeast32Bytes) {
  const std::string token(32, 't');
  const Result<SecretText> plain = read_admin_token(write("a", token));
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->view(), token);
  const Result<SecretText> line = read_admin_token(write("b", token + "\r\n"));
  ASSERT_THAT(line, IsOk());
  EXPECT_EQ(line->view(), token);

  EXPECT_THAT(read_admin_token(write("c", std::string(31, 't') + "\n")),
              FailsWith("admin token must be at least 32 bytes"));
  EXPECT_THAT(read_admin_token(write("d", "")), FailsWith("admin token must be at least 32 bytes"));
  // 5000 bytes exceed the 4096-byte limit, so the size error comes before the minimum-length
  // check.
  EXPECT_THAT(read_admin_token(write("e", std::string(5000, 't'))),
              FailsWith("admin token file too large"));
  EXPECT_THAT(read_admin_token(m_dir + "/missing"),
              FailsWith("No such file or directory (os error 2)"));
}

// The executable, started as a user would start it.
class Executable : public TempDir {
 protected:
  // Stops a server the test left running before its temporary directory is removed.
  void TearDown() override {
    stop();
    TempDir::TearDown();
  }

  // Starts the server and returns the first line it writes on standard output (or, when
  // it fails, the message on standard error).
  std::string start(const std::vector<std::string>& args) {
    // Standard output and standard error both go to one pipe, so the first line is either the
    // listening line or the error message.
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> all = {MIRVAK_CONTROL_PLANE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // posix_spawn takes mutable char pointers; these point into `all`, which stays alive until the
    // spawn is done.
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    // The parent's write end is closed next, so the read loop ends at end of file if the child
    // exits without writing a full line.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    return line;
  }
  // Ends the server with SIGTERM and returns its exit status.
  int stop() {
    // A pid of 0 means no server is running, so stop() after wait(), or without start(), does
    // nothing.
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    return wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = 0;
    // Gives the exit status when the process exited and otherwise 128 plus the signal number, so a
    // clean shutdown on SIGTERM shows as 0 and death by SIGTERM as 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::vector<std::string> args() const {
    // Port 0 asks for any free port, and the real port is read from the listening line.
    return {"--listen",           "127.0.0.1:0",        "--db",
            m_dir + "/cp.sqlite", "--admin-token-file", m_dir + "/admin.token"};
  }

  pid_t m_pid = 0;
};

// Exactly 32 bytes, the shortest admin token accepted.
const std::string token = "0123456789abcdef0123456789abcdef";

TEST_F(Executable, ServesAndKeepsItsDatabaseAcrossRestarts) {
  write("admin.token", token + "\n");
  const std::string listening = start(args());
  ASSERT_THAT(listening, testing::MatchesRegex("listening on http://127\\.0\\.0\\.1:[0-9]+"));
  const std::string origin = listening.substr(std::string("listening on ").size());
  const Json device = {{"id", "mac-1"}, {"publicKey", std::string(43, 'A') + "="}};
  {
    // The first client lives only in this block, so it is destroyed before the server is stopped.
    const Cloud admin = *Cloud::create(origin, SecretText::copy_of(token));
    ASSERT_THAT(admin.request("POST", "/v1/admin/devices", device), IsOk());
  }
  EXPECT_EQ(stop(), 0);
  // The database file must be readable and writable by its owner only.
  EXPECT_EQ(
      std::filesystem::status(m_dir + "/cp.sqlite").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string again = start(args());
  ASSERT_THAT(again, testing::StartsWith("listening on http://127.0.0.1:"));
  const Cloud admin =
      *Cloud::create(again.substr(std::string("listening on ").size()), SecretText::copy_of(token));
  const Result<JsonDocument> overview = admin.request("GET", "/v1/admin/overview");
  ASSERT_THAT(overview, IsOk());
  EXPECT_EQ(overview->to_json()["devices"][0]["id"], "mac-1");
  // After the restart the device is still known, so registering the same id with a different key
  // is refused with 409.
  EXPECT_THAT(admin.request("POST", "/v1/admin/devices",
                            Json{{"id", "mac-1"}, {"publicKey", std::string(42, 'A') + "Q="}}),
              FailsWith("control plane HTTP 409: device_key_mismatch"));
}

TEST_F(Executable, RefusesAShortAdminToken) {
  // One byte short: 31 bytes plus a newline.
  write("admin.token", token.substr(1) + "\n");
  EXPECT_EQ(start(args()), "mirvak-control-plane: admin token must be at least 32 bytes");
  // The process exits on its own with status 1 after printing the error.
  EXPECT_EQ(wait(), 1);
}

TEST_F(Executable, ServesTls) {
  write("admin.token", token);
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      m_dir + "/key.pem -out " + m_dir + "/cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> tls = args();
  tls.insert(tls.end(), {"--tls-cert", m_dir + "/cert.pem", "--tls-key", m_dir + "/key.pem"});
  const std::string listening = start(tls);
  ASSERT_THAT(listening, testing::MatchesRegex("listening on https://127\\.0\\.0\\.1:[0-9]+"));
  // The port is whatever follows the last colon of the listening line.
  const int port = std::stoi(listening.substr(listening.rfind(':') + 1));

  // Trusting exactly this certificate, the answer comes over TLS.
  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path((m_dir + "/cert.pem").c_str());
  client.enable_server_certificate_verification(true);
  const httplib::Result answer =
      client.Get("/v1/admin/overview", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // A fresh database holds no devices.
  EXPECT_EQ(answer->body, R"({"devices":[]})");
  // Our own client trusts only public roots.
  EXPECT_THAT(Cloud::create("https://127.0.0.1:" + std::to_string(port), SecretText())
                  ->request("GET", "/v1/x"),
              FailsWithPrefix("SSL certificate problem"));
}

}  // namespace
