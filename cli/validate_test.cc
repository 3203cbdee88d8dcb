/*
 * Tests validate by building a valid policy over real files in a fresh temporary directory and
 * applying one mutation per case, checking each rule's limits, its message and which check runs
 * first. Two further tests read policies from JSON, in object and array form. Each case builds its
 * own fixture, so files and policy edits never carry over from one case to another.
 */
#include "cli/validate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <functional>

#include "cli/test_support.h"
#include "common/digest.h"
#include "common/testing.h"

namespace {

// A workspace, an executable and two pinned files on disk, and a policy that pins them.
class PolicyFixture {
 public:
  // The baseline passes every check: digests are computed from the files just written, and the
  // timeout sits at the upper limit.
  PolicyFixture() {
    ::mkdir((m_tmp / "work").c_str(), 0700);
    write_file(m_tmp / "tool", "#!/bin/true\n", 0755);
    write_file(m_tmp / "work/a.conf", "a", 0600);
    write_file(m_tmp / "work/b.conf", "b", 0600);
    policy.id = "deploy-site_1";
    policy.device_id = "dev1";
    policy.workspace = m_tmp / "work";
    policy.executable = m_tmp / "tool";
    policy.executable_sha256 = *hash(policy.executable);
    policy.args = {"--flag"};
    policy.timeout_secs = 300;
    policy.pinned_files = {{m_tmp / "work/a.conf", *hash(m_tmp / "work/a.conf")},
                           {m_tmp / "work/b.conf", *hash(m_tmp / "work/b.conf")}};
    // A single secret mapping, the least the validator accepts.
    policy.secret_env = {{"API_TOKEN", "token"}};
  }

  std::string operator/(std::string_view name) const { return m_tmp / name; }
  // Places an executable named `name` and points the policy at it.
  void use_program(const std::string& name) {
    write_file(m_tmp / name, "#!/bin/true\n", 0755);
    policy.executable = m_tmp / name;
    policy.executable_sha256 = *hash(policy.executable);
  }

  Policy policy;

 private:
  // Removes the workspace, executable and pinned files when the fixture goes away.
  TempDir m_tmp;
};

// One rule case: a change applied to a fresh fixture and the exact failure message expected.
struct Mutation {
  const char* name;
  std::function<void(PolicyFixture&)> change;
  const char* message;  // nullptr: still valid
};

class Validate : public testing::TestWithParam<Mutation> {};

TEST_P(Validate, ChecksInOrder) {
  PolicyFixture f;
  GetParam().change(f);
  if (GetParam().message == nullptr) {
    EXPECT_THAT(validate(f.policy, "dev1"), IsOk());
  } else {
    EXPECT_THAT(validate(f.policy, "dev1"), FailsWith(GetParam().message));
  }
}

// Messages shared by several cases; they must match validate's text exactly.
const char invalid[] = "invalid policy";
const char not_canonical[] = "policy paths must be canonical; symlinks denied";
const char mismatch[] = "executable hash or workspace mismatch";
const char pinned[] = "pinned file changed";
const char unsafe_env[] = "unsafe secret environment mapping";

void map_env(PolicyFixture& f, const std::string& name) { f.policy.secret_env = {{name, "token"}}; }

INSTANTIATE_TEST_SUITE_P(
    Rules, Validate,
    testing::Values(
        Mutation{"valid", [](PolicyFixture&) {}, nullptr},
        Mutation{"other_device", [](PolicyFixture& f) { f.policy.device_id = "dev2"; }, invalid},
        Mutation{"other_device_checked_before_files",
                 [](PolicyFixture& f) {
                   // "Dev1" differs only in case, and the workspace does not exist: had the file
                   // checks run first, the result would be an operating-system error and not
                   // "invalid policy".
                   f.policy.device_id = "Dev1";
                   f.policy.workspace = "/nonexistent";
                 },
                 invalid},
        Mutation{"id_80", [](PolicyFixture& f) { f.policy.id = std::string(80, 'a'); }, nullptr},
        Mutation{"id_81", [](PolicyFixture& f) { f.policy.id = std::string(81, 'a'); }, invalid},
        Mutation{"id_hyphen_first", [](PolicyFixture& f) { f.policy.id = "-x"; }, invalid},
        Mutation{"timeout_0", [](PolicyFixture& f) { f.policy.timeout_secs = 0; }, invalid},
        Mutation{"timeout_301", [](PolicyFixture& f) { f.policy.timeout_secs = 301; }, invalid},
        Mutation{"args_32", [](PolicyFixture& f) { f.policy.args.assign(32, "x"); }, nullptr},
        Mutation{"args_33", [](PolicyFixture& f) { f.policy.args.assign(33, "x"); }, invalid},
        Mutation{"arg_4096", [](PolicyFixture& f) { f.policy.args = {std::string(4096, 'x')}; }, nullptr},
        Mutation{"arg_4097", [](PolicyFixture& f) { f.policy.args = {std::string(4097, 'x')}; }, invalid},
        Mutation{"arg_nul", [](PolicyFixture& f) { f.policy.args = {std::string("a\0b", 3)}; }, invalid},
        Mutation{"relative_workspace", [](PolicyFixture& f) { f.policy.workspace = "work"; }, not_canonical},
        Mutation{"missing_workspace", [](PolicyFixture& f) { f.policy.workspace = f / "absent"; },
                 "No such file or directory (os error 2)"},
        Mutation{"workspace_through_link",
                 [](PolicyFixture& f) {
                   ::symlink((f / "work").c_str(), (f / "link").c_str());
                   // The link resolves to the real workspace, whose components differ from the
                   // link path.
                   f.policy.workspace = f / "link";
                 },
                 not_canonical},
        Mutation{"workspace_with_dotdot",
                 [](PolicyFixture& f) { f.policy.workspace = f / "work/../work"; }, not_canonical},
        Mutation{"workspace_trailing_slash",
                 [](PolicyFixture& f) { f.policy.workspace = f / "work/"; }, nullptr},
        Mutation{"workspace_is_file", [](PolicyFixture& f) { f.policy.workspace = f / "tool"; }, mismatch},
        Mutation{"executable_is_directory",
                 [](PolicyFixture& f) { f.policy.executable = f / "work"; }, mismatch},
        Mutation{"uppercase_digest",
                 [](PolicyFixture& f) {
                   // Uppercasing changes the digest's letters, and the comparison is exact.
                   for (char& c : f.policy.executable_sha256) c = static_cast<char>(std::toupper(c));
                 },
                 mismatch},
        Mutation{"interpreter", [](PolicyFixture& f) { f.use_program("bash"); },
                 "general command interpreters are not capabilities"},
        Mutation{"versioned_python", [](PolicyFixture& f) { f.use_program("python3.12"); }, nullptr},
        Mutation{"pinned_16",
                 [](PolicyFixture& f) {
                   // Starts after the two pinned files of the baseline and adds new ones up to
                   // sixteen in all, each with its true digest.
                   for (int i = f.policy.pinned_files.size(); i < 16; ++i) {
                     const std::string path = f / ("work/p" + std::to_string(i));
                     write_file(path, "p", 0600);
                     f.policy.pinned_files[path] = *hash(path);
                   }
                 },
                 nullptr},
        Mutation{"pinned_17_before_hashing",
                 [](PolicyFixture& f) {
                   // None of these paths exists, so any hashing or resolving would fail with an
                   // operating-system error; "too many pinned files" shows the count is checked
                   // first.
                   for (int i = 0; i < 17; ++i) f.policy.pinned_files["/absent/" + std::to_string(i)] = "x";
                 },
                 "too many pinned files"},
        Mutation{"pinned_edited", [](PolicyFixture& f) { write_file(f / "work/b.conf", "B", 0600); }, pinned},
        Mutation{"pinned_relative",
                 [](PolicyFixture& f) { f.policy.pinned_files = {{"work/a.conf", "x"}}; }, pinned},
        Mutation{"pinned_missing",
                 [](PolicyFixture& f) { f.policy.pinned_files = {{f / "work/none", "x"}}; },
                 "No such file or directory (os error 2)"},
        Mutation{"node_without_args",
                 [](PolicyFixture& f) {
                   // Clearing the arguments leaves node no script at all.
                   f.use_program("node");
                   f.policy.args.clear();
                 },
                 "node capability requires a pinned script"},
        Mutation{"node_unpinned_script",
                 [](PolicyFixture& f) {
                   f.use_program("node");
                   // A relative script cannot match any pinned path.
                   f.policy.args = {"script.js"};
                 },
                 "node script must be absolute and pinned"},
        Mutation{"node_pinned_script",
                 [](PolicyFixture& f) {
                   f.use_program("node");
                   // Any pinned file serves as the script, and arguments after it are not checked
                   // against the pins.
                   f.policy.args = {f / "work/a.conf", "deploy"};
                 },
                 nullptr},
        Mutation{"no_secrets", [](PolicyFixture& f) { f.policy.secret_env.clear(); }, "invalid secret mapping"},
        Mutation{"seventeen_secrets",
                 [](PolicyFixture& f) {
                   // Seventeen new names plus the baseline's API_TOKEN make eighteen mappings.
                   for (int i = 0; i < 17; ++i) f.policy.secret_env["S" + std::to_string(i)] = "s";
                 },
                 "invalid secret mapping"},
        Mutation{"env_path", [](PolicyFixture& f) { map_env(f, "PATH"); }, unsafe_env},
        Mutation{"env_ld", [](PolicyFixture& f) { map_env(f, "LD_PRELOAD"); }, unsafe_env},
        Mutation{"env_dyld", [](PolicyFixture& f) { map_env(f, "DYLD_X"); }, unsafe_env},
        Mutation{"env_node_options", [](PolicyFixture& f) { map_env(f, "NODE_OPTIONS"); }, unsafe_env},
        Mutation{"env_lowercase", [](PolicyFixture& f) { map_env(f, "token"); }, unsafe_env},
        Mutation{"env_digit_first", [](PolicyFixture& f) { map_env(f, "1A"); }, unsafe_env},
        Mutation{"env_underscore_first", [](PolicyFixture& f) { map_env(f, "_A"); }, unsafe_env},
        Mutation{"env_81", [](PolicyFixture& f) { map_env(f, std::string(81, 'A')); }, unsafe_env},
        Mutation{"env_lang", [](PolicyFixture& f) { map_env(f, "LANG"); }, nullptr},
        Mutation{"env_a1_b", [](PolicyFixture& f) { map_env(f, "A1_B"); }, nullptr},
        Mutation{"secret_id_with_dot",
                 [](PolicyFixture& f) { f.policy.secret_env = {{"API_TOKEN", "a.b"}}; }, unsafe_env}),
    CaseName());

// A policy without pinnedFiles or revision reads with an empty pinned set and no revision; written
// back, it gains "pinnedFiles":{} but still has no revision.
TEST(PolicyReading, DefaultsAndRefusals) {
  const char base[] =
      R"({"id":"c","deviceId":"d","workspace":"/w","executable":"/e","executableSha256":"h","args":[],"timeoutSecs":5,"secretEnv":{"A":"s"}})";
  const auto read = parse_policy(base);
  ASSERT_THAT(read, IsOk());
  EXPECT_TRUE(read->pinned_files.empty());
  EXPECT_FALSE(read->revision.has_value());
  EXPECT_EQ(compact(policy_json(*read)),
            R"({"id":"c","deviceId":"d","workspace":"/w","executable":"/e","executableSha256":"h","args":[],"timeoutSecs":5,"pinnedFiles":{},"secretEnv":{"A":"s"}})");

  std::string with_shell = base;
  // Inserted just before the closing brace, the extra member makes the object unknown-field text.
  with_shell.insert(with_shell.size() - 1, R"(,"shell":"sh")");
  EXPECT_THAT(parse_policy(with_shell),
              FailsWithPrefix("unknown field `shell`, expected one of `id`, `deviceId`, `workspace`, "
                              "`executable`, `executableSha256`, `args`, `timeoutSecs`, "
                              "`pinnedFiles`, `secretEnv`, `revision` at line 1"));
  EXPECT_THAT(parse_policy(R"({"id":"c","deviceId":"d","workspace":"/w","executable":"/e","executableSha256":"h","args":[],"timeoutSecs":5})"),
              FailsWithPrefix("missing field `secretEnv`"));
  for (const char* timeout : {"-1", "5.0", "\"5\""}) {
    std::string text = base;
    // The first "5," in base is the timeoutSecs value; its "5" is replaced by a negative,
    // fractional or quoted number, and each must be refused.
    text.replace(text.find("5,"), 1, timeout);
    EXPECT_THAT(parse_policy(text), FailsWithPrefix("invalid ")) << timeout;
  }
}

TEST(PolicyReading, ArrayFormHoldsNineOrTenValues) {
  // The array form is positional in the object form's order: nine values end with the secret
  // mapping, a tenth is the revision, and eight is too few.
  const auto nine = parse_policy(R"(["c","d","/w","/e","h",["a"],5,{},{"A":"s"}])");
  ASSERT_THAT(nine, IsOk());
  EXPECT_EQ(nine->args.size(), 1u);
  const auto ten = parse_policy(R"(["c","d","/w","/e","h",[],5,{},{"A":"s"},"r1"])");
  ASSERT_THAT(ten, IsOk());
  EXPECT_EQ(ten->revision, "r1");
  EXPECT_THAT(parse_policy(R"(["c","d","/w","/e","h",[],5,{}])"), FailsWithPrefix("invalid length 8"));
}

}  // namespace
