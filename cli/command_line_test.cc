// The command line as a user meets it: the real binary, its output and exit status.
#include <sys/stat.h>

#include "cli/command_line.h"
#include "cli/state.h"
#include "cli/test_support.h"
#include "common/testing.h"

namespace {

// Every refusal is printed on err as "mirvak: " plus the message and a newline.
const std::string usage_line = std::string("mirvak: ") + usage_text + "\n";

ProgramRun mirvak(const std::vector<std::string>& args) { return run_program(MIRVAK_BINARY, args); }

// A state directory holding a valid config.json.
class EnrolledState {
 public:
  // Makes the directory private, then writes a configuration that loads, so the commands tested
  // here get past config.
  EnrolledState() {
    ::chmod(m_tmp.path().c_str(), 0700);
    const Config c{"https://cp.example", "dev1", "/g", "aa", "/c", "bb"};
    if (!save(m_tmp / "config.json", config_json(c))) ADD_FAILURE() << "cannot write config";
  }
  const std::string& path() const { return m_tmp.path(); }

 private:
  TempDir m_tmp;
};

TEST(CommandLine, UsageIsExactly173Characters) { EXPECT_EQ(std::string(usage_text).size(), 173u); }

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;
};

class Refusals : public testing::TestWithParam<UsageCase> {};

TEST_P(Refusals, PrintOneLineAndExit1) {
  const ProgramRun run = mirvak(GetParam().args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, GetParam().err);
}

// A hash with no operand misses the early branch and fails on loading the configuration of a
// missing directory. A hash of "/" runs before any configuration is read, so its failure comes
// from the file itself.
INSTANTIATE_TEST_SUITE_P(
    Grammar, Refusals,
    testing::Values(
        UsageCase{"nothing", {}, usage_line},
        UsageCase{"state_only", {"--state", "/tmp"}, usage_line},
        UsageCase{"state_after_command", {"hash", "--state", "/tmp", "x"}, usage_line},
        UsageCase{"relative_state", {"--state", "rel", "hash", "/etc/hostname"},
                  "mirvak: state directory must be absolute\n"},
        UsageCase{"hash_without_operand_needs_config", {"--state", "/nonexistent-mirvak", "hash"},
                  "mirvak: No such file or directory (os error 2)\n"},
        UsageCase{"hash_of_directory", {"--state", "/nonexistent-mirvak", "hash", "/"},
                  "mirvak: Is a directory (os error 21)\n"},
        UsageCase{"invalid_utf8", {"--state", "/tmp", "hash", "\xff"},
                  "mirvak: command-line arguments must be valid UTF-8\n"}),
    CaseName());

// The expected line is the SHA-256 of empty input; stat then proves the state directory was never
// created.
TEST(CommandLine, HashNeedsNoStateDirectory) {
  TempDir tmp;
  write_file(tmp / "empty", "");
  const std::string state = tmp / "never-created";
  const ProgramRun run = mirvak({"--state", state, "hash", tmp / "empty"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
  struct stat st {};
  EXPECT_NE(::stat(state.c_str(), &st), 0);
}

// Each argument list matches no branch, so with a loadable configuration every one ends in the
// same message.
TEST(CommandLine, UnmatchedCommandsAfterTheConfigurationLoads) {
  EnrolledState state;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"frobnicate"}, {"setup", "x"}, {"init", "a", "b"}, {"hash"}, {"run"}, {"broker", "x"}}) {
    std::vector<std::string> full = {"--state", state.path()};
    full.insert(full.end(), args.begin(), args.end());
    const ProgramRun run = mirvak(full);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(run.err, "mirvak: unknown command or unexpected arguments\n") << args[0];
  }
}

// A config.json with mode 0644 is refused before the unknown command is even looked at.
TEST(CommandLine, ConfigurationFailureWinsOverUnknownCommand) {
  TempDir tmp;
  write_file(tmp / "config.json", "{}", 0644);
  const ProgramRun run = mirvak({"--state", tmp.path(), "frobnicate"});
  EXPECT_EQ(run.err, "mirvak: unsafe config permissions\n");
}

}  // namespace
