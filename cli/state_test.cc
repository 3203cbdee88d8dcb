/*
 * Tests the state-directory rules against real files, each test in its own TempDir. It covers how
 * private_dir creates and tightens directories and where it accepts symbolic links. It also covers
 * the owner-only permission and link checks in config, the exact error texts and positions of
 * strict parsing, the array form, and how save creates files exclusively and formats what it
 * writes.
 */
#include "cli/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/test_support.h"
#include "common/testing.h"

namespace {

const char valid_config[] = R"({
  "api": "https://cp.example",
  "deviceId": "dev1",
  "guard": "/opt/Sentrel",
  "guardSha256": "aa",
  "cli": "/opt/mirvak",
  "cliSha256": "bb"
})";

// lstat reports on a link itself rather than its target. The mask keeps the permission, setuid,
// setgid and sticky bits and drops the file type. If the path is missing, st stays zeroed and the
// mode reads as 0.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PrivateDir, CreatesMissingParentsAndSets0700) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/c";
  ASSERT_THAT(private_dir(dir), IsOk());
  EXPECT_EQ(mode_of(dir), 0700u);
}

// make_directories leaves an existing directory as it is, so 0700 here comes from private_dir's
// chmod, not from creation.
TEST(PrivateDir, TightensAnExistingOpenDirectory) {
  TempDir tmp;
  const std::string dir = tmp / "open";
  ::mkdir(dir.c_str(), 0755);
  ASSERT_THAT(private_dir(dir), IsOk());
  EXPECT_EQ(mode_of(dir), 0700u);
}

// The final component is checked with lstat, so "link" itself is refused. In "link/inner" the link
// is only a parent, which mkdir and lstat resolve normally, so inner is created inside real.
TEST(PrivateDir, RefusesALinkAsLastComponentButFollowsOneHigherUp) {
  TempDir tmp;
  ::mkdir((tmp / "real").c_str(), 0700);
  ::symlink((tmp / "real").c_str(), (tmp / "link").c_str());
  EXPECT_THAT(private_dir(tmp / "link"), FailsWith("state directory must belong to current user"));
  EXPECT_THAT(private_dir(tmp / "link/inner"), IsOk());
}

TEST(PrivateDir, RefusesAFileAndReportsPathsUnderAFile) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  EXPECT_THAT(private_dir(tmp / "file"), FailsWith("state directory must belong to current user"));
  // mkdir of "file" gives EEXIST and is passed over, but mkdir of "file/sub" gives ENOTDIR. That
  // error comes back unchanged instead of the ownership message.
  EXPECT_THAT(private_dir(tmp / "file/sub"), FailsWith("Not a directory (os error 20)"));
}

struct ModeCase {
  const char* name;
  unsigned mode;
  bool accepted;
};

class ConfigModes : public testing::TestWithParam<ModeCase> {};

TEST_P(ConfigModes, OnlyOwnerBitsAreAllowed) {
  TempDir tmp;
  write_file(tmp / "config.json", valid_config, GetParam().mode);
  const auto loaded = config(tmp.path());
  if (GetParam().accepted) {
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ(loaded->device_id, "dev1");
    EXPECT_EQ(loaded->cli_sha256, "bb");
  } else {
    EXPECT_THAT(loaded, FailsWith("unsafe config permissions"));
  }
}

// config masks only 0077, so any group or other bit refuses the file, even read-only 0604.
// Owner-only 0400 passes.
INSTANTIATE_TEST_SUITE_P(Modes, ConfigModes,
                         testing::Values(ModeCase{"m0600", 0600, true}, ModeCase{"m0400", 0400, true},
                                         ModeCase{"m0644", 0644, false},
                                         ModeCase{"m0640", 0640, false},
                                         ModeCase{"m0604", 0604, false}),
                         CaseName());

// lstat sees the link rather than a regular file, so even a link to a 0600 file is refused.
TEST(Config, RefusesALinkToAPrivateFile) {
  TempDir tmp;
  write_file(tmp / "real.json", valid_config, 0600);
  ::symlink((tmp / "real.json").c_str(), (tmp / "config.json").c_str());
  EXPECT_THAT(config(tmp.path()), FailsWith("unsafe config permissions"));
}

TEST(Config, MissingFileIsTheSystemError) {
  TempDir tmp;
  EXPECT_THAT(config(tmp.path()), FailsWith("No such file or directory (os error 2)"));
}

struct ReadCase {
  const char* name;
  const char* text;
  const char* message;
};

class ConfigReading : public testing::TestWithParam<ReadCase> {};

TEST_P(ConfigReading, NamesTheMember) {
  EXPECT_THAT(parse_config(GetParam().text), FailsWith(GetParam().message));
}

// Positions count from 1. In "missing" the 66-character text ends with its closing brace at column
// 66, where the absent field is noticed. In "short_array" the bracket at column 9 ends a
// two-element array.
INSTANTIATE_TEST_SUITE_P(
    Strict, ConfigReading,
    testing::Values(
        ReadCase{"extra", R"({"api":"a","deviceId":"d","guard":"g","guardSha256":"h","cli":"c","cliSha256":"s","x":1})",
                 "unknown field `x`, expected one of `api`, `deviceId`, `guard`, `guardSha256`, "
                 "`cli`, `cliSha256` at line 1 column 85"},
        ReadCase{"missing", R"({"api":"a","deviceId":"d","guard":"g","guardSha256":"h","cli":"c"})",
                 "missing field `cliSha256` at line 1 column 66"},
        ReadCase{"repeated", R"({"api":"a","api":"b"})", "duplicate field `api` at line 1 column 16"},
        ReadCase{"number", R"({"api":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        ReadCase{"short_array", R"(["a","d"])",
                 "invalid length 2, expected struct Config with 6 elements at line 1 column 9"}),
    CaseName());

// A six-string array is read positionally in the declared field order.
TEST(Config, ArrayFormReads) {
  const auto loaded = parse_config(R"(["a","d","g","h","c","s"])");
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->guard, "g");
  EXPECT_EQ(loaded->cli_sha256, "s");
}

// The expected text is valid_config byte for byte: keys in declared order, two-space indent, no
// trailing newline. It reads back through config because save creates it as 0600.
TEST(Save, WritesPrettyPrivateFileInDeclaredOrder) {
  TempDir tmp;
  const Config written{"https://cp.example", "dev1", "/opt/Sentrel", "aa", "/opt/mirvak", "bb"};
  ASSERT_THAT(save(tmp / "config.json", config_json(written)), IsOk());
  EXPECT_EQ(slurp(tmp / "config.json"), valid_config);
  EXPECT_EQ(mode_of(tmp / "config.json"), 0600u);
  const auto loaded = config(tmp.path());
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->guard, "/opt/Sentrel");
}

// link() treats a regular file and a dangling link alike as existing, so both fail with EEXIST. A
// count of exactly two entries shows each temporary file was unlinked after the failure.
TEST(Save, NeverReplacesAnExistingEntryAndLeavesNoTemporaryFile) {
  TempDir tmp;
  write_file(tmp / "config.json", "old", 0600);
  ::symlink("/nonexistent", (tmp / "dangling.json").c_str());
  EXPECT_THAT(save(tmp / "config.json", OrderedJson::object()), FailsWith("File exists (os error 17)"));
  EXPECT_THAT(save(tmp / "dangling.json", OrderedJson::object()), FailsWith("File exists (os error 17)"));
  EXPECT_EQ(slurp(tmp / "config.json"), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// The expected text has "a" before "b", though "b" was given first, and empty containers print as
// {} and [].
TEST(Save, EmptyContainersAndNoTrailingNewline) {
  TempDir tmp;
  Json value = {{"b", Json::array()}, {"a", Json::object()}};
  ASSERT_THAT(save(tmp / "x.json", value), IsOk());
  EXPECT_EQ(slurp(tmp / "x.json"), "{\n  \"a\": {},\n  \"b\": []\n}");
}

}  // namespace
