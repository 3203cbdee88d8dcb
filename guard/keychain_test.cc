/*
 * Tests the guard's key functions against a keychain file in a fresh temporary directory, with the
 * passphrase prompt replaced by a callback the fixture controls. SetUp creates the keychain at the
 * cheapest derivation cost and then zeroes the ask counter, so each test counts only the prompts
 * its own calls cause. TearDown restores the passphrase source and user interaction, then deletes
 * the directory. The cases cover both create modes and a race, refused reads, the value length
 * check, clear-text leaks, swapped and damaged file bytes, and the self-test, access and query
 * helpers.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/testing.h"
#include "guard/guard.h"
#include "guard/keys.h"
#include "guard/platform/platform.h"

namespace {

using platform::Status;

// mkdtemp replaces the trailing XXXXXX in place, which is why path.data() is passed. On failure
// the expectation is recorded, but the unreplaced path is still returned.
std::string make_temp_dir() {
  std::string path = ::testing::TempDir() + "sentrel-keychain-XXXXXX";
  EXPECT_NE(::mkdtemp(path.data()), nullptr);
  return path;
}

// Leaves out "." and "..". A directory that cannot be opened gives an empty list. The order is
// readdir's, so callers sort the result or compare against a single entry.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// Opens in binary mode so every byte of the keychain file is kept as written.
std::string file_contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A keychain file in a temporary directory, with a passphrase source that answers like a
// user would and counts how often it was asked.
class KeychainTest : public ::testing::Test {
 protected:
  // The callback counts each request and records the descriptor shown. It returns m_answer as the
  // typed passphrase; nullopt plays the user cancelling the prompt.
  void SetUp() override {
    m_dir = make_temp_dir();
    platform::set_passphrase_source(
        [this](platform::PassphraseRequest, std::string_view descriptor) {
          ++m_asked;
          m_descriptor = std::string(descriptor);
          if (!m_answer) return std::optional<SecretText>();
          return std::optional<SecretText>(SecretText::copy_of(*m_answer));
        });
    // The cheapest derivation: these tests are about the file, not the passphrase's cost.
    ASSERT_EQ(platform::keychain_create(m_dir + "/test.keychain-db",
                                        SecretText::copy_of(std::string_view(m_passphrase)),
                                        m_keychain, platform::DerivationCost::minimal),
              platform::status_ok);
    // Zeroed after creation, so any request made while creating the keychain does not count
    // against a test.
    m_asked = 0;
  }
  // Clearing the source and allowing interaction again keeps one test's settings from reaching the
  // next. The path is single-quoted in the shell command.
  void TearDown() override {
    platform::set_passphrase_source({});
    platform::set_user_interaction(platform::Interaction::allowed);
    std::string command = "rm -rf '" + m_dir + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Turns a failure into text starting with "failed: ", so one EXPECT_EQ can compare a value and a
  // refusal alike.
  std::string read_value(std::string_view name) {
    auto value = readKeyValue(name, m_keychain);
    if (!value) return "failed: " + value.error().message;
    return std::string(value->bytes.view());
  }

  std::string m_dir;
  std::string m_passphrase = "correct horse battery";
  std::optional<std::string> m_answer = m_passphrase;
  // Atomic because the callback may run on the race test's threads.
  std::atomic<int> m_asked{0};
  std::string m_descriptor;
  platform::Keychain m_keychain;
};

// 32 is the key size createKey generates. The refused second init must leave the stored value byte
// for byte as before.
TEST_F(KeychainTest, InitTwiceRefusesTheSecondAndKeepsTheValue) {
  auto first = createKey("dev-sign", CreateMode::init, m_keychain);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->bytes.view(), "created\n");
  EXPECT_EQ(first->kind, OutputKind::line);
  std::string before = read_value("dev-sign");
  ASSERT_EQ(before.size(), 32u) << before;

  EXPECT_THAT(createKey("dev-sign", CreateMode::init, m_keychain),
              FailsWith("Key already exists; refusing overwrite"));
  EXPECT_EQ(read_value("dev-sign"), before);
}

TEST_F(KeychainTest, EnsureTwiceCreatesThenFindsWithoutReadingTheValue) {
  auto first = createKey("dev-wrap", CreateMode::ensure, m_keychain);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->bytes.view(), "created\n");
  auto second = createKey("dev-wrap", CreateMode::ensure, m_keychain);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->bytes.view(), "exists\n");
  // Neither the lookup nor the add asked for the passphrase: the value was never opened.
  EXPECT_EQ(m_asked, 0);
}

// Three rounds, each with two threads creating the same name in init mode. init does no lookup
// first, so the outcome rests on item_add reporting the duplicate. Each round must end with
// exactly one creation and one refusal.
TEST_F(KeychainTest, ConcurrentAddsSettleAsOneSuccessAndOneDuplicate) {
  for (int round = 0; round < 3; ++round) {
    std::string name = "race-" + std::to_string(round);
    // Each thread emplaces into its own slot, so the threads share no written state.
    std::optional<Result<Output>> results[2];
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      racers[i] = std::thread(
          [&, i] { results[i].emplace(createKey(name, CreateMode::init, m_keychain)); });
    }
    for (auto& racer : racers) racer.join();
    int created = 0;
    int duplicate = 0;
    for (auto& result : results) {
      // A failure with any other message counts as neither outcome, which makes both expectations
      // below fail.
      if (*result) {
        ++created;
      } else if (result->error().message == "Key already exists; refusing overwrite") {
        ++duplicate;
      }
    }
    EXPECT_EQ(created, 1) << name;
    EXPECT_EQ(duplicate, 1) << name;
  }
}

TEST_F(KeychainTest, ReadAsksForThePassphraseWithTheItemsDescriptor) {
  ASSERT_THAT(createKey("dev-sign", CreateMode::init, m_keychain), IsOk());
  auto value = readKeyValue("dev-sign", m_keychain);
  ASSERT_THAT(value, IsOk());
  EXPECT_EQ(value->kind, OutputKind::raw);
  EXPECT_EQ(value->bytes.size(), 32u);
  EXPECT_EQ(m_asked, 1);
  // The descriptor shown is the label createKey gave the item's access policy.
  EXPECT_EQ(m_descriptor, "Quelm Vault · dev-sign");
  // Every read asks again.
  ASSERT_THAT(readKeyValue("dev-sign", m_keychain), IsOk());
  EXPECT_EQ(m_asked, 2);
}

// One refused read. name labels the case, answer is what the passphrase callback returns,
// interaction is the setting during the read, and status is the platform code expected.
struct RefusedRead {
  const char* name;
  std::optional<std::string> answer;
  platform::Interaction interaction;
  Status status;
};
// Makes gtest print a case as its name alone instead of dumping the struct's bytes.
void PrintTo(const RefusedRead& value, std::ostream* out) {
  *out << value.name;
}

class RefusedReadTest : public KeychainTest, public ::testing::WithParamInterface<RefusedRead> {};

// Queries the platform directly to check the exact status and that no data came back. It then
// reads through readKeyValue to check the guard's single message. The prompt must come once when
// interaction is allowed and never when it is not.
TEST_P(RefusedReadTest, GivesTheStatusAndNoValue) {
  ASSERT_THAT(createKey("dev-sign", CreateMode::init, m_keychain), IsOk());
  m_answer = GetParam().answer;
  platform::set_user_interaction(GetParam().interaction);
  platform::ItemQuery query = keyQuery("dev-sign");
  query.search_list.push_back(m_keychain);
  query.return_data = true;
  platform::ItemResult result;
  EXPECT_EQ(platform::item_copy_matching(query, &result), GetParam().status);
  EXPECT_FALSE(result.data.has_value());
  EXPECT_EQ(m_asked, GetParam().interaction == platform::Interaction::allowed ? 1 : 0);
  EXPECT_EQ(read_value("dev-sign"), "failed: Keychain read denied or unavailable");
}

INSTANTIATE_TEST_SUITE_P(
    Keychain, RefusedReadTest,
    ::testing::Values(RefusedRead{"WrongPassphrase", "correct horse battery!",
                                  platform::Interaction::allowed, platform::status_auth_failed},
                      RefusedRead{"Cancelled", std::nullopt, platform::Interaction::allowed,
                                  platform::status_auth_failed},
                      // Interaction off: refused before anything is shown.
                      RefusedRead{"InteractionOff", "correct horse battery",
                                  platform::Interaction::not_allowed,
                                  platform::status_interaction_not_allowed}),
    [](const ::testing::TestParamInfo<RefusedRead>& case_info) {
      return std::string(case_info.param.name);
    });

// Adds items directly with item_add, skipping createKey, holding 0, 1, 31, 33 and 64 bytes of 'k'.
// readKeyValue accepts exactly 32 bytes, so each of these must be refused.
TEST_F(KeychainTest, ValuesOfAnyOtherLengthAreNeverHandedOut) {
  for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
    std::string name = "odd-" + std::to_string(size);
    platform::ItemQuery item = keyQuery(name);
    item.use_keychain = m_keychain;
    item.access = *protectedAccess("odd");
    item.value = SecretBytes::copy_of(std::string(size, 'k'));
    ASSERT_EQ(platform::item_add(item), platform::status_ok) << size;
    EXPECT_EQ(read_value(name), "failed: Keychain read denied or unavailable") << size;
  }
}

// Looks for each whole key and its first 8 bytes, so neither a plain copy nor a partial one in the
// file passes.
TEST_F(KeychainTest, FileHoldsNoKeyOrPassphraseInTheClear) {
  ASSERT_THAT(createKey("dev-sign", CreateMode::init, m_keychain), IsOk());
  ASSERT_THAT(createKey("dev-wrap", CreateMode::init, m_keychain), IsOk());
  std::string file = file_contents(m_keychain.path);
  for (const char* name : {"dev-sign", "dev-wrap"}) {
    std::string value = read_value(name);
    ASSERT_EQ(value.size(), 32u);
    EXPECT_EQ(file.find(value), std::string::npos) << name;
    EXPECT_EQ(file.find(value.substr(0, 8)), std::string::npos) << name;
  }
  EXPECT_EQ(file.find(m_passphrase), std::string::npos);
  // Only the keychain and its lock file remain: no temporary file is left behind.
  auto names = entries_of(m_dir);
  // Sorted because readdir gives no set order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"test.keychain-db", "test.keychain-db.lock"}));
}

// Swaps the sealed values of two items in the file. Each value is bound to its own service and
// account, so after the swap neither item may open.
TEST_F(KeychainTest, ASealedValueMovedToAnotherItemDoesNotOpen) {
  // Two items whose names have the same length, so their records line up byte for byte.
  ASSERT_THAT(createKey("key-a", CreateMode::init, m_keychain), IsOk());
  ASSERT_THAT(createKey("key-b", CreateMode::init, m_keychain), IsOk());
  std::string file = file_contents(m_keychain.path);
  std::size_t a = file.find("Quelm Vault · key-a");
  std::size_t b = file.find("Quelm Vault · key-b");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  // The sealed value is the last field of each record and b's ends the file: its length
  // prefix, then the bound service and account, the key and the seal's own overhead.
  std::size_t record = b - a;
  // With the 26-character service that the KeyQuery test checks, this is 4+4+26+4+5+32+48 = 123
  // bytes; the 5 is the length of "key-a".
  std::size_t sealed_size = 4 + 4 + keyService.size() + 4 + 5 + 32 + 48;
  std::string swapped = file;
  std::size_t tail_b = file.size() - sealed_size;
  // b's sealed value ends the file and so starts 123 bytes before its end; a's sits exactly one
  // record earlier.
  std::size_t tail_a = tail_b - record;
  // Both sealed values must start with the same length field, which confirms the offsets land on
  // the same field.
  ASSERT_EQ(file.compare(tail_a, 4, file, tail_b, 4), 0) << "sealed lengths line up";
  // Each replace copies from the unchanged file, so the second does not read bytes the first one
  // wrote.
  swapped.replace(tail_a, sealed_size, file, tail_b, sealed_size);
  swapped.replace(tail_b, sealed_size, file, tail_a, sealed_size);
  {
    std::ofstream out(m_keychain.path, std::ios::binary | std::ios::trunc);
    out << swapped;
  }
  EXPECT_EQ(read_value("key-a"), "failed: Keychain read denied or unavailable");
  EXPECT_EQ(read_value("key-b"), "failed: Keychain read denied or unavailable");
}

// Damages the file in three ways: each single bit, each truncation, and one appended byte. Each
// read must give either the original value or the refusal, never a different value.
TEST_F(KeychainTest, ADamagedFileNeverYieldsAnotherValue) {
  ASSERT_THAT(createKey("dev-sign", CreateMode::init, m_keychain), IsOk());
  std::string original = read_value("dev-sign");
  ASSERT_EQ(original.size(), 32u);
  std::string file = file_contents(m_keychain.path);
  auto read_with = [&](const std::string& contents) {
    std::ofstream(m_keychain.path, std::ios::binary | std::ios::trunc) << contents;
    return read_value("dev-sign");
  };
  // The derivation limits (after magic, public key and salt) are left alone: a flipped bit
  // there may legitimately ask for a costlier derivation.
  const std::size_t limits = 8 + 32 + 16;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (i >= limits && i < limits + 16) continue;
    std::string damaged = file;
    // Flips the lowest bit of byte i. A flip inside unsealed text may still read back the
    // original, which is allowed.
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    std::string value = read_with(damaged);
    // Descriptor and entry texts are not sealed; everything else must refuse.
    if (value != original) {
      EXPECT_EQ(value, "failed: Keychain read denied or unavailable") << "byte " << i;
    }
  }
  // Every proper prefix, the empty one included, must be refused.
  for (std::size_t size = 0; size < file.size(); ++size) {
    EXPECT_EQ(read_with(file.substr(0, size)), "failed: Keychain read denied or unavailable")
        << "truncated to " << size;
  }
  EXPECT_EQ(read_with(file + "x"), "failed: Keychain read denied or unavailable");
  // Writing back the intact file must read the original again, so the refusals above came from the
  // damage alone.
  EXPECT_EQ(read_with(file), original);
}

// keychain_create returns its own status for an existing path and another for an empty password.
TEST_F(KeychainTest, CreatingOverAnExistingKeychainOrWithAnEmptyPassword) {
  platform::Keychain other;
  EXPECT_EQ(
      platform::keychain_create(m_keychain.path, SecretText::copy_of(std::string_view("x")), other),
      platform::status_duplicate_keychain);
  EXPECT_EQ(platform::keychain_create(m_dir + "/empty.keychain-db", SecretText(), other),
            platform::status_bad_parameter);
}

// selfTest must report the refused unattended read and leave the directory empty; the test then
// removes the directory itself.
TEST(SelfTest, PassesAndRemovesItsFiles) {
  std::string dir = make_temp_dir();
  auto result = selfTest(dir);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->bytes.view(), "Login Keychain ACL refused unattended read; fixture removed\n");
  EXPECT_TRUE(entries_of(dir).empty());
  ::rmdir(dir.c_str());
}

// A path below a regular file and a missing directory both fail at creation with the same status.
// Nothing besides the plain file is left behind.
TEST(SelfTest, FailsForAMissingOrUnwritableDirectory) {
  std::string dir = make_temp_dir();
  std::string file = dir + "/plain-file";
  std::ofstream(file) << "x";
  // A path below a regular file cannot be written, whoever runs the test.
  EXPECT_THAT(selfTest(file), FailsWith("Fixture creation failed: -36"));
  EXPECT_THAT(selfTest(dir + "/missing"), FailsWith("Fixture creation failed: -36"));
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{"plain-file"});
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

// Every decrypt entry must trust no application, carry the given description and have prompt
// selector 1.
TEST(ProtectedAccess, TrustsNoApplicationAndAlwaysPrompts) {
  auto access = protectedAccess("Quelm Vault · x");
  ASSERT_THAT(access, IsOk());
  EXPECT_EQ(access->descriptor, "Quelm Vault · x");
  auto decrypt = platform::access_matching_acl_list(*access, platform::Authorization::decrypt);
  ASSERT_FALSE(decrypt.empty());
  for (const platform::AclEntry* entry : decrypt) {
    EXPECT_TRUE(entry->applications.empty());
    EXPECT_EQ(entry->description, "Quelm Vault · x");
    EXPECT_EQ(entry->prompt_selector, 1);
  }
}

// Only class, service and account are set; every optional field stays empty so each caller adds
// what it needs.
TEST(KeyQuery, NamesClassServiceAndAccountOnly) {
  platform::ItemQuery query = keyQuery("dev-sign");
  EXPECT_EQ(query.item_class, platform::ItemClass::generic_password);
  EXPECT_EQ(query.service, "com.quelm.sentrel.vault.v1");
  EXPECT_EQ(query.account, "dev-sign");
  EXPECT_FALSE(query.access || query.value || query.use_keychain || query.return_data ||
               query.return_attributes || !query.search_list.empty());
}

}  // namespace
