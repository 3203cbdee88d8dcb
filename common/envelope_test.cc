/*
 * Checks the Envelope record's JSON handling: a compact document read back and rewritten byte for
 * byte in declared order, the same record with sorted keys, the positional array form, and a table
 * of malformed inputs, each refused with an exact message and position.
 */
#include "common/envelope.h"

#include <string>

#include "common/testing.h"

namespace {

// Compact and in declared member order, so envelope_json must reproduce it exactly. The reader
// checks only that these members are strings, so the placeholder values need not decode to the
// stated sizes.
constexpr const char* written =
    "{\"version\":1,\"secretId\":\"db\",\"deviceId\":\"dev-1\",\"nonce\":\"AAAAAAAAAAAAAAAA\","
    "\"ciphertext\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"wrapNonce\":\"BBBBBBBBBBBBBBBB\",\"wrappedKey\":"
    "\"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\"}";

TEST(EnvelopeRecord, WritesMembersInDeclaredOrderAndReadsThemBack) {
  auto envelope = parse_envelope(written);
  ASSERT_THAT(envelope, IsOk());
  EXPECT_EQ(envelope->version, 1);
  EXPECT_EQ(envelope->secret_id, "db");
  EXPECT_EQ(envelope->device_id, "dev-1");
  EXPECT_EQ(envelope->wrap_nonce, "BBBBBBBBBBBBBBBB");
  // compact writes no whitespace, so equality here also proves that member order and value text
  // are unchanged.
  EXPECT_EQ(compact(envelope_json(*envelope)), written);
  // The same record from envelope_value has its keys in sorted order, with "ciphertext" first and
  // "wrappedKey" last.
  EXPECT_EQ(compact(envelope_value(*envelope)),
            "{\"ciphertext\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"deviceId\":\"dev-1\",\"nonce\":"
            "\"AAAAAAAAAAAAAAAA\",\"secretId\":\"db\",\"version\":1,\"wrapNonce\":"
            "\"BBBBBBBBBBBBBBBB\",\"wrappedKey\":"
            "\"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\"}");
}

// Values are taken by position in declared field order. Version 2 passes because only the 0 to 255
// range is checked.
TEST(EnvelopeRecord, AcceptsTheArrayOfSevenValues) {
  auto envelope = parse_envelope("[2, \"s\", \"d\", \"n\", \"c\", \"w\", \"k\"]");
  ASSERT_THAT(envelope, IsOk());
  EXPECT_EQ(envelope->version, 2);
  EXPECT_EQ(envelope->secret_id, "s");
  EXPECT_EQ(envelope->wrapped_key, "k");
}

struct Case {
  const char* name;
  const char* text;
  const char* message;
};

// Columns count bytes up to where the offending value ended. The SixValues array is 28 bytes long,
// so its fault points just past the closing bracket. For VersionFloat, the parser reads the comma
// after "1.0", but the reported column is still 4.
class EnvelopeRefused : public testing::TestWithParam<Case> {};

TEST_P(EnvelopeRefused, ByTheReader) {
  // UnknownMember points at column 20, just after the closing quote of "tag", because key
  // positions are recorded where the name ends.
  EXPECT_THAT(parse_envelope(GetParam().text), FailsWith(GetParam().message));
}

// A version past the 8-bit range must be refused here: wrapped to 1 it would pass the
// version check of decryption.
INSTANTIATE_TEST_SUITE_P(
    Strict, EnvelopeRefused,
    testing::Values(
        Case{"Version257",
             "{\"version\": 257, \"secretId\": \"s\", \"deviceId\": \"d\", \"nonce\": \"n\", "
             "\"ciphertext\": \"c\", \"wrapNonce\": \"w\", \"wrappedKey\": \"k\"}",
             "invalid value: integer `257`, expected u8 at line 1 column 15"},
        Case{"VersionNegative", "[-1, \"s\", \"d\", \"n\", \"c\", \"w\", \"k\"]",
             "invalid value: integer `-1`, expected u8 at line 1 column 3"},
        Case{"VersionFloat", "[1.0, \"s\", \"d\", \"n\", \"c\", \"w\", \"k\"]",
             "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
        Case{"VersionString", "[\"1\", \"s\", \"d\", \"n\", \"c\", \"w\", \"k\"]",
             "invalid type: string \"1\", expected u8 at line 1 column 4"},
        Case{"NonceNumber", "[1, \"s\", \"d\", 5, \"c\", \"w\", \"k\"]",
             "invalid type: integer `5`, expected a string at line 1 column 15"},
        Case{"SixValues", "[1, \"s\", \"d\", \"n\", \"c\", \"w\"]",
             "invalid length 6, expected struct Envelope with 7 elements at line 1 column 28"},
        Case{"EightValues", "[1, \"s\", \"d\", \"n\", \"c\", \"w\", \"k\", \"x\"]",
             "invalid length 8, expected struct Envelope with 7 elements at line 1 column 38"},
        Case{"UnknownMember", "{\"version\": 1, \"tag\": \"t\"}",
             "unknown field `tag`, expected one of `version`, `secretId`, `deviceId`, `nonce`, "
             "`ciphertext`, `wrapNonce`, `wrappedKey` at line 1 column 20"},
        Case{"DuplicateMember", "{\"nonce\": \"a\",\n\"nonce\": \"a\"}",
             "duplicate field `nonce` at line 2 column 7"},
        Case{"MissingMember",
             "{\"version\": 1, \"secretId\": \"s\", \"deviceId\": \"d\", \"nonce\": \"n\", "
             "\"ciphertext\": \"c\", \"wrapNonce\": \"w\"}",
             "missing field `wrappedKey` at line 1 column 99"},
        Case{"NotAnObject", "null",
             "invalid type: null, expected struct Envelope at line 1 column 4"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
