/*
 * Exercises the broker end to end. The peer check is tested directly on a socket pair whose other
 * end is this test process. The other tests spawn the built mirvak as a BrokerProcess on an
 * enrolled temporary state directory and read its first stderr line to learn whether it listens.
 * They then talk to it through mirvak client commands or, in RawBrokerTest, by writing frames
 * directly. Cases cover socket modes, refusal of live or occupied socket paths, replacement of a
 * dead socket, admission by path and digest, and survival after bad, abandoned or silent clients.
 */
#include "cli/broker.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/broker_testing.h"
#include "cli/files.h"
#include "cli/peer.h"
#include "cli/test_support.h"
#include "cli/wire.h"
#include "common/testing.h"

namespace {

const std::string mirvak = MIRVAK_BINARY;

std::string test_binary() {
  // The running test binary's own path; enrolling it lets this process pass the peer check.
  return *self_executable();
}

// The peer check on a socket pair: the other end is this very test process.
struct PeerCase {
  std::string name;
  bool other_path;
  bool other_digest;
  std::string expected;  // "" when admitted
};

class PeerTest : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerTest, AdmitsOnlyTheEnrolledExecutable) {
  const PeerCase& c = GetParam();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const UniqueFd a(fds[0]), b(fds[1]);
  Config config;
  // In other_path both the path and the digest are mirvak's, so they describe a real file that is
  // not the peer. In changed_file the path is right and only the digest differs.
  config.cli = c.other_path ? std::string(*canonical(mirvak)) : test_binary();
  config.cli_sha256 = *hash(config.cli);
  // Swapping the first hex digit between '0' and '1' always gives a digest unlike the real one.
  if (c.other_digest) config.cli_sha256[0] = config.cli_sha256[0] == '0' ? '1' : '0';
  if (c.expected.empty()) {
    EXPECT_THAT(peer(a.get(), config), IsOk());
  } else {
    EXPECT_THAT(peer(a.get(), config), FailsWith(c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerTest,
    testing::Values(PeerCase{"enrolled", false, false, ""},
                    PeerCase{"other_path", true, false, "peer executable denied"},
                    PeerCase{"changed_file", false, true, "peer executable denied"}),
    CaseName());

// A state directory with its socket directory removed afterwards.
class BrokerTest : public testing::Test {
 protected:
  std::string state() const { return m_state.path(); }
  std::string socket() const { return *socket_path(m_state.path()); }

  // One mirvak client command in `cwd`.
  ProgramRun client(const std::string& program, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--state", state()};
    args.insert(args.end(), command.begin(), command.end());
    return run_program(program, args, {}, m_state.path());
  }

  TempDir m_state;
  // Declared after m_state, so it is destroyed before the temporary state directory.
  SocketDirCleaner m_cleaner{m_state.path()};
};

TEST_F(BrokerTest, ListensOnAPrivateSocketAndRefusesASecondBroker) {
  enrol(state(), mirvak);
  BrokerProcess first(mirvak, state());
  ASSERT_EQ(first.first_line(), "Broker listening on " + socket() + "\n");

  struct stat info {};
  ASSERT_EQ(::lstat(socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(std::filesystem::path(socket()).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((state() + "/run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  BrokerProcess second(mirvak, state());
  // The first broker's socket is alive, so the connection attempt succeeds and the newcomer
  // refuses. Its message is prefixed "mirvak: " and it exits with 1.
  EXPECT_EQ(second.first_line(), "mirvak: broker socket already exists or is unsafe\n");
  EXPECT_EQ(second.exit_status(std::chrono::seconds(10)), 1);

  // A killed broker leaves its socket behind; the next one finds it dead and replaces it.
  first.kill();
  // SIGKILL leaves the socket file in place; symlink_status checks the entry without following it.
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket())));
  // The third broker finds a socket of its own user that nobody answers, unlinks it and binds
  // afresh.
  BrokerProcess third(mirvak, state());
  EXPECT_EQ(third.first_line(), "Broker listening on " + socket() + "\n");
  EXPECT_TRUE(third.running());
}

struct OccupiedCase {
  std::string name;
  std::string kind;  // "file", "link_to_file", "dangling_link"
  std::string expected;
};

class OccupiedSocketTest : public BrokerTest, public testing::WithParamInterface<OccupiedCase> {};

TEST_P(OccupiedSocketTest, RefusesToStart) {
  const OccupiedCase& c = GetParam();
  enrol(state(), mirvak);
  const std::string path = socket();
  const std::string target = m_state / "target";
  if (c.kind == "file") write_file(path, "not a socket", 0600);
  if (c.kind == "link_to_file") {
    write_file(target, "not a socket", 0600);
    std::filesystem::create_symlink(target, path);
  }
  // A dangling link passes the stale check, because stat on its missing target fails and the check
  // returns early. bind then fails on the existing link with EADDRINUSE, hence the different
  // message.
  if (c.kind == "dangling_link") std::filesystem::create_symlink(m_state / "missing", path);
  BrokerProcess broker(mirvak, state());
  EXPECT_EQ(broker.first_line(), "mirvak: " + c.expected + "\n");
  EXPECT_EQ(broker.exit_status(std::chrono::seconds(10)), 1);
  // Whatever was there is left alone.
  EXPECT_FALSE(std::filesystem::is_socket(std::filesystem::symlink_status(path)));
}

INSTANTIATE_TEST_SUITE_P(Occupied, OccupiedSocketTest,
                         testing::Values(OccupiedCase{"regular_file", "file",
                                                      "broker socket already exists or is unsafe"},
                                         OccupiedCase{"symlink", "link_to_file",
                                                      "broker socket already exists or is unsafe"},
                                         OccupiedCase{"dangling_symlink", "dangling_link",
                                                      "Address already in use (os error 98)"}),
                         CaseName());

TEST_F(BrokerTest, AdmitsTheEnrolledExecutableOnly) {
  // The enrolled mirvak is a copy that the test may change; the broker itself is the build's.
  TempDir bin;
  const std::string enrolled = bin / "mirvak";
  const std::string copy = bin / "mirvak-copy";
  // The copy has the same bytes at another path and is denied. The link canonicalizes to the
  // enrolled path and is admitted.
  const std::string link = bin / "mirvak-link";
  std::filesystem::copy_file(mirvak, enrolled);
  std::filesystem::copy_file(mirvak, copy);
  std::filesystem::create_symlink(enrolled, link);
  enrol(state(), enrolled);
  BrokerProcess broker(mirvak, state());
  ASSERT_EQ(broker.first_line(), "Broker listening on " + socket() + "\n");

  // An admitted client gets as far as the run pipeline's own check of the name.
  const std::string admitted = "mirvak: invalid capability\n";
  const std::string denied = "mirvak: peer executable denied\n";
  EXPECT_EQ(client(enrolled, {"run", "a/b"}).err, admitted);
  EXPECT_EQ(client(link, {"run", "a/b"}).err, admitted);
  const ProgramRun from_copy = client(copy, {"run", "a/b"});
  EXPECT_EQ(from_copy.err, denied);
  EXPECT_EQ(from_copy.status, 1);
  EXPECT_EQ(client(copy, {"capabilities"}).err, denied);

  // Rebuilt in place: same path, other bytes.
  std::ofstream(enrolled, std::ios::app) << '\n';
  EXPECT_EQ(client(enrolled, {"run", "a/b"}).err, denied);
  EXPECT_TRUE(broker.running());
}

// The test binary itself is enrolled, so the test can speak the protocol directly.
class RawBrokerTest : public BrokerTest {
 protected:
  void SetUp() override {
    // Enrolling the test binary is what lets this process connect directly and pass the peer
    // check.
    enrol(state(), test_binary());
    m_broker = std::make_unique<BrokerProcess>(mirvak, state());
    ASSERT_EQ(m_broker->first_line(), "Broker listening on " + socket() + "\n");
  }

  UniqueFd connect() { return *connect_socket(socket()); }

  // Sends `bytes` (then shuts down the sending side) and reads the answer.
  Json exchange(std::string_view bytes) {
    UniqueFd fd = connect();
    EXPECT_THAT(send_all(fd.get(), bytes), IsOk());
    ::shutdown(fd.get(), SHUT_WR);
    return answer_of(fd);
  }

  static Json answer_of(const UniqueFd& fd) {
    // The answer must be one newline-terminated line within 1 << 20 = 1048576 bytes.
    const auto line = read_line(fd.get(), 1 << 20);
    EXPECT_THAT(line, IsOk());
    EXPECT_TRUE(line->ends_with('\n'));
    return Json::parse(*line);
  }

  static Json refusal(const std::string& message) {
    return Json{{"error", message}, {"ok", false}};
  }

  std::unique_ptr<BrokerProcess> m_broker;
};

TEST_F(RawBrokerTest, AnswersEveryBadRequestAndKeepsServing) {
  EXPECT_EQ(exchange(R"({"op":"nope"})"
                     "\n"),
            refusal("unknown broker operation"));
  // Each field error gives "invalid protocol field": no op, a request that is not an object, and
  // an op that is a number.
  EXPECT_EQ(exchange("{}\n"), refusal("invalid protocol field"));
  EXPECT_EQ(exchange("[]\n"), refusal("invalid protocol field"));
  EXPECT_EQ(exchange(R"({"op":5})"
                     "\n"),
            refusal("invalid protocol field"));
  EXPECT_EQ(exchange(""), refusal("invalid request frame"));
  // A line of 8192 spaces is refused as a frame, like the empty send.
  EXPECT_EQ(exchange(std::string(8192, ' ') + "\n"), refusal("invalid request frame"));
  EXPECT_EQ(exchange(R"({"capability":"a/b","op":"run"})"
                     "\n"),
            refusal("invalid capability"));
  EXPECT_TRUE(m_broker->running());
}

TEST_F(RawBrokerTest, AClientThatLeftNeverEndsTheBroker) {
  // The request is read from the buffer after the client has gone, so the answer is written
  // to a closed connection: that must not raise SIGPIPE in the broker.
  for (int i = 0; i < 3; ++i) {
    UniqueFd fd = connect();
    ASSERT_THAT(send_all(fd.get(), R"({"op":"capabilities"})"
                                   "\n"),
                IsOk());
  }
  // A later request is still answered, so the three abandoned ones did not end the broker.
  EXPECT_EQ(exchange(R"({"op":"nope"})"
                     "\n"),
            refusal("unknown broker operation"));
  EXPECT_TRUE(m_broker->running());
}

TEST_F(RawBrokerTest, ASilentClientIsDroppedAfterTenSecondsAndTheNextIsServed) {
  const auto start = std::chrono::steady_clock::now();
  UniqueFd silent = connect();
  // The broker serves one connection at a time, so the next client waits until the silent one's
  // 10-second receive limit runs out. Hence the check for at least 9 seconds.
  UniqueFd next = connect();
  ASSERT_THAT(send_all(next.get(), R"({"op":"nope"})"
                                   "\n"),
              IsOk());
  EXPECT_EQ(answer_of(next), refusal("unknown broker operation"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  // The silent client still gets an answer: its timed-out read fails with EAGAIN (os error 11),
  // and that failure is sent as the refusal.
  EXPECT_EQ(answer_of(silent), refusal("Resource temporarily unavailable (os error 11)"));
}

}  // namespace
