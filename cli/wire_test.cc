/*
 * Tests the framing and the broker client over real Unix sockets. SocketPair feeds bytes straight
 * to read_frame, and WireTest plays the broker for one connection at the socket path derived from
 * its own state directory, recording the request and writing a prepared answer. The last tests run
 * the command-line entry point against that broker and check what it prints and returns.
 */
#include "cli/wire.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "cli/broker_testing.h"
#include "cli/command_line.h"
#include "cli/test_support.h"
#include "common/digest.h"
#include "common/testing.h"

namespace {

// Two connected ends of a stream socket: the test writes on one, the code reads the other.
struct SocketPair {
  // socketpair gives two connected ends; the test writes on `ours` and the code under test reads
  // `theirs`.
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    ours = UniqueFd(fds[0]);
    theirs = UniqueFd(fds[1]);
  }
  // A failed ASSERT here only returns from send; the test then fails on the reader's side as well.
  void send(std::string_view bytes) { ASSERT_THAT(send_all(ours.get(), bytes), IsOk()); }
  // Shutting down writing gives the reader end of stream while the descriptor stays open.
  void finish() { ::shutdown(ours.get(), SHUT_WR); }

  UniqueFd ours;
  UniqueFd theirs;
};

// A state directory together with the socket directory derived from it, both removed after.
class WireTest : public testing::Test {
 protected:
  // The socket directory lies outside the state TempDir, so it is removed here, and only once
  // socket() has recorded it.
  ~WireTest() override {
    std::error_code ignored;
    if (!m_socket_dir.empty()) std::filesystem::remove_all(m_socket_dir, ignored);
  }

  // Also creates the socket directory as a side effect of socket_path.
  std::string socket() {
    const auto path = socket_path(m_state.path());
    EXPECT_THAT(path, IsOk());
    m_socket_dir = std::filesystem::path(*path).parent_path();
    return *path;
  }

  // A one-shot broker stand-in: accepts one connection, optionally reads the request line
  // into `received`, writes `answer` and closes.
  enum class Read { request, nothing };
  // Binding and listening happen before the thread starts, so a later rpc connect finds a
  // listener; any earlier socket file at the path is unlinked first so bind can succeed.
  std::thread answer_once(std::string answer, Read read, std::string* received = nullptr) {
    const std::string path = socket();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ::unlink(path.c_str());
    m_listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(m_listener.get(), 4), 0);
    // The thread uses `this`, so it must be joined before the fixture is destroyed.
    return std::thread([this, answer = std::move(answer), read, received] {
      UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (read == Read::request) {
        // With Read::nothing the answer goes out without reading the request, as happens for a
        // refused peer.
        const auto line = read_line(connection.get(), 1 << 20);
        if (line && received) *received = *line;
      }
      (void)send_all(connection.get(), answer);
    });
  }

  TempDir m_state;
  UniqueFd m_listener;
  std::string m_socket_dir;
};

// One framing case: bytes to send, whether to end the stream afterwards, and the expected failure
// prefix.
struct FrameCase {
  std::string name;
  std::string bytes;
  bool close_after;
  std::string expected;  // "" for a valid frame
};

class ReadFrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(ReadFrameTest, ValidatesTheLine) {
  const FrameCase& c = GetParam();
  SocketPair pair;
  // Sending runs on its own thread so the bytes and the end of stream arrive while read_frame is
  // already waiting.
  std::thread writer([&] {
    pair.send(c.bytes);
    if (c.close_after) pair.finish();
  });
  const Result<Json> frame = read_frame(pair.theirs.get());
  writer.join();
  if (c.expected.empty()) {
    EXPECT_THAT(frame, IsOk());
  } else {
    EXPECT_THAT(frame, FailsWithPrefix(c.expected));
  }
}

// The head is 17 bytes and the tail 3, so padded_frame(8192) holds 8172 padding bytes.
std::string padded_frame(std::size_t total) {
  // {"op":"x","pad":"....."}\n of exactly `total` bytes.
  const std::string head = R"({"op":"x","pad":")";
  const std::string tail = "\"}\n";
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ReadFrameTest,
    testing::Values(FrameCase{"exactly_8192_bytes", padded_frame(8192), false, ""},
                    FrameCase{"8193_bytes", padded_frame(8193), false, "invalid request frame"},
                    FrameCase{"closed_without_data", "", true, "invalid request frame"},
                    FrameCase{"closed_before_lf", R"({"op":"run"})", true, "invalid request frame"},
                    FrameCase{"empty_array", "[]\n", false, ""},
                    FrameCase{"number", "5\n", false, ""},
                    FrameCase{"malformed", "{\"op\":\n", false, "syntax error"},
                    FrameCase{"invalid_utf8", "\"\xff\"\n", true, "invalid UTF-8"}),
    CaseName());

// The sender stays connected, so only the clamped read length lets this return instead of
// blocking.
TEST(ReadFrame, StopsAtTheBoundWithoutWaitingForMore) {
  SocketPair pair;
  // 8193 bytes and no LF, with the sender still connected: the read must not wait for more.
  pair.send(std::string(8193, 'a'));
  EXPECT_THAT(read_frame(pair.theirs.get()), FailsWith("invalid request frame"));
}

struct FieldCase {
  std::string name;
  std::string request;
};

class StringFieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(StringFieldTest, RefusesAnythingButAStringMember) {
  // Every case parses as JSON; only string_field's refusal is under test.
  const Json value = *parse_json(GetParam().request);
  EXPECT_THAT(string_field(value, "op"), FailsWith("invalid protocol field"));
}

INSTANTIATE_TEST_SUITE_P(Fields, StringFieldTest,
                         testing::Values(FieldCase{"empty_array", "[]"},
                                         FieldCase{"empty_object", "{}"},
                                         FieldCase{"number_op", R"({"op":5})"},
                                         FieldCase{"null_op", R"({"op":null})"},
                                         FieldCase{"string_value", R"("op")"},
                                         FieldCase{"array_of_op", R"(["op","run"])"}),
                         CaseName());

TEST(StringField, TakesTheStringMember) {
  const Json value = *parse_json(R"({"op":"run","x":1})");
  const auto op = string_field(value, "op");
  ASSERT_THAT(op, IsOk());
  EXPECT_EQ(*op, "run");
}

// lstat shows the directory itself, not a link's target, with permission bits exactly 0700.
TEST_F(WireTest, SocketPathIsDerivedFromTheCanonicalStateDirectory) {
  const std::string path = socket();
  const std::string canonical_state = std::filesystem::canonical(m_state.path());
  const std::string expected_dir =
      "/tmp/mirvak-" + std::to_string(::getuid()) + "-" + sha256_hex(canonical_state).substr(0, 24);
  EXPECT_EQ(path, expected_dir + "/broker.sock");
  struct stat info {};
  ASSERT_EQ(::lstat(expected_dir.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(WireTest, SymlinkedStateDirectoriesShareOneSocket) {
  TempDir links;
  const std::string first = links / "first";
  const std::string second = links / "second";
  std::filesystem::create_directory_symlink(m_state.path(), first);
  // A link target with a trailing slash still resolves to the same canonical directory.
  std::filesystem::create_directory_symlink(m_state.path() + "/", second);
  const std::string direct = socket();
  EXPECT_EQ(*socket_path(first), direct);
  EXPECT_EQ(*socket_path(second), direct);
  TempDir other;
  const auto elsewhere = socket_path(other.path());
  ASSERT_THAT(elsewhere, IsOk());
  EXPECT_NE(*elsewhere, direct);
  // This socket directory is not tracked by the fixture, so it is removed here.
  std::filesystem::remove_all(std::filesystem::path(*elsewhere).parent_path());
}

// Canonicalisation fails first, so no socket directory is created for the missing state directory.
TEST_F(WireTest, SocketPathOfAMissingStateDirectoryIsTheSystemsFailure) {
  EXPECT_THAT(socket_path(m_state / "missing"),
              FailsWith("No such file or directory (os error 2)"));
}

// The request is built in one key order, and the broker must receive one line with the keys sorted
// and no spaces.
TEST_F(WireTest, RpcSendsOneCompactSortedLineAndReturnsTheResult) {
  std::string received;
  std::thread broker = answer_once(R"({"ok":true,"result":{"b":[1,2],"a":"x"}})"
                                   "\n",
                                   Read::request, &received);
  const Json request = {{"workspace", "/w"}, {"op", "run"}, {"capability", "demo"}};
  const Result<Json> result = rpc(m_state.path(), request);
  broker.join();
  EXPECT_EQ(received, R"({"capability":"demo","op":"run","workspace":"/w"})"
                      "\n");
  ASSERT_THAT(result, IsOk());
  // JSON values compare by content, so key order in the answer does not matter.
  EXPECT_EQ(*result, Json::parse(R"({"a":"x","b":[1,2]})"));
}

struct AnswerCase {
  std::string name;
  std::string line;
  std::string expected;  // failure message, or "null" for a null result
};

class RpcAnswerTest : public WireTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(RpcAnswerTest, ReadsTheAnswer) {
  const AnswerCase& c = GetParam();
  std::thread broker = answer_once(c.line, Read::request);
  const Result<Json> result = rpc(m_state.path(), Json{{"op", "capabilities"}});
  broker.join();
  if (c.expected == "null") {
    ASSERT_THAT(result, IsOk());
    EXPECT_TRUE(result->is_null());
  } else {
    EXPECT_THAT(result, FailsWithPrefix(c.expected));
  }
}

// The head is 21 bytes and the tail 3, so the result string is total minus 24 bytes long.
std::string response_of(std::size_t total) {
  // {"ok":true,"result":"...."}\n of exactly `total` bytes.
  const std::string head = R"({"ok":true,"result":")";
  const std::string tail = "\"}\n";
  return head + std::string(total - head.size() - tail.size(), 'r') + tail;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RpcAnswerTest,
    testing::Values(AnswerCase{"ok_string_true",
                               R"({"ok":"true","result":1})"
                               "\n",
                               "broker rejected request"},
                    AnswerCase{"ok_false_with_error",
                               R"({"error":"invalid capability","ok":false})"
                               "\n",
                               "invalid capability"},
                    AnswerCase{"ok_false_error_not_string",
                               R"({"error":5,"ok":false})"
                               "\n",
                               "broker rejected request"},
                    AnswerCase{"not_an_object", "[true]\n", "broker rejected request"},
                    AnswerCase{"ok_true_without_result",
                               R"({"ok":true})"
                               "\n",
                               "null"},
                    AnswerCase{"ok_true_at_end_of_stream_without_lf", R"({"ok":true})", "null"},
                    AnswerCase{"empty_answer", "", "syntax error"},
                    AnswerCase{"one_byte_too_large", response_of((1 << 20) + 1),
                               "broker response too large"}),
    CaseName());

// Exactly 1 MiB, LF included, is the largest response accepted; its result string holds 1048576 −
// 24 bytes.
TEST_F(WireTest, RpcParsesAResponseOfExactlyOneMebibyte) {
  const std::string line = response_of(1 << 20);
  std::thread broker = answer_once(line, Read::request);
  const Result<Json> result = rpc(m_state.path(), Json{{"op", "capabilities"}});
  broker.join();
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->get<std::string>().size(), (1u << 20) - 24);
}

TEST_F(WireTest, RpcReadsARefusalEvenWhenItsWriteBrokeOff) {
  // The stand-in answers without reading and closes, like the broker for a refused peer. A
  // request far larger than the socket's buffer makes sure the client's write is still
  // running when the other end goes away, so it fails with a broken pipe.
  std::thread broker = answer_once(R"({"error":"peer executable denied","ok":false})"
                                   "\n",
                                   Read::nothing);
  // An 8 MiB member far exceeds the socket buffer, so the send is still running when the peer
  // closes.
  const Json request = {{"op", "run"}, {"capability", std::string(8 << 20, 'x')}};
  const Result<Json> result = rpc(m_state.path(), request);
  broker.join();
  EXPECT_THAT(result, FailsWith("peer executable denied"));
}

// socket() creates the directory but no one listens, so connect finds no socket file.
TEST_F(WireTest, RpcWithoutABrokerIsTheConnectionFailure) {
  socket();
  EXPECT_THAT(rpc(m_state.path(), Json{{"op", "capabilities"}}),
              FailsWith("No such file or directory (os error 2)"));
}

struct RunClientCase {
  std::string name;
  std::string result;
  std::string out;
  std::string err;
  int status;
};

class RunClientTest : public WireTest, public testing::WithParamInterface<RunClientCase> {};

// The client is expected to send op "run", the capability name as given and the current directory
// as workspace, print the output on standard output and a status line on standard error.
TEST_P(RunClientTest, PrintsTheOutputThenTheStatusLine) {
  const RunClientCase& c = GetParam();
  enrol(m_state.path(), MIRVAK_BINARY);
  std::string received;
  std::thread broker =
      answer_once(R"({"ok":true,"result":)" + c.result + "}\n", Read::request, &received);
  std::ostringstream out, err;
  const Result<int> status = entry({"--state", m_state.path(), "run", "any/name"}, out, err);
  broker.join();
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(*status, c.status);
  EXPECT_EQ(out.str(), c.out);
  EXPECT_EQ(err.str(), c.err);
  const Json request = Json::parse(received);
  EXPECT_EQ(request["op"], "run");
  EXPECT_EQ(request["capability"], "any/name");
  // The workspace is the test process's current working directory.
  EXPECT_EQ(request["workspace"], std::filesystem::current_path().string());
}

// As the cases expect, the return value is 0 only with status "completed" and 1 otherwise,
// whatever exitCode says; missing members print as null.
INSTANTIATE_TEST_SUITE_P(
    Results, RunClientTest,
    testing::Values(
        RunClientCase{
            "completed",
            R"({"auditSynced":true,"exitCode":0,"output":"a\u0000b\tc\n","status":"completed"})",
            std::string("a\0b\tc\n", 6), "status=\"completed\" exit=0 auditSynced=true\n", 0},
        RunClientCase{"timed_out",
                      R"({"auditSynced":false,"exitCode":null,"output":"","status":"timed_out"})",
                      "", "status=\"timed_out\" exit=null auditSynced=false\n", 1},
        RunClientCase{"failed_without_newline",
                      R"({"auditSynced":true,"exitCode":2,"output":"partial","status":"failed"})",
                      "partial", "status=\"failed\" exit=2 auditSynced=true\n", 1},
        RunClientCase{"members_missing", "{}", "", "status=null exit=null auditSynced=null\n", 1},
        RunClientCase{"output_not_a_string", R"({"output":5,"status":"completed"})", "",
                      "status=\"completed\" exit=null auditSynced=null\n", 0}),
    CaseName());

TEST_F(WireTest, CapabilitiesPrintsTheListingPrettyWithSortedKeys) {
  enrol(m_state.path(), MIRVAK_BINARY);
  std::thread broker = answer_once(R"({"ok":true,"result":{"z":{"b":1,"a":[]},"a":{}}})"
                                   "\n",
                                   Read::request);
  std::ostringstream out, err;
  const Result<int> status = entry({"--state", m_state.path(), "capabilities"}, out, err);
  broker.join();
  ASSERT_THAT(status, IsOk());
  // Expected output: two-space indentation, keys sorted at every level, and a final newline.
  EXPECT_EQ(out.str(), "{\n  \"a\": {},\n  \"z\": {\n    \"a\": [],\n    \"b\": 1\n  }\n}\n");
}

}  // namespace
