/*
 * Table-driven checks of redact and decode_utf8, each case comparing the whole output string. The
 * redact cases pin down several rules: the search order (longest secret first, left to right,
 * inserted markers not searched again) and which spellings of a value count as matches. They also
 * check which control characters go, and that a secret which only comes together once control
 * characters are removed is still redacted. The decode cases pin down how many replacement
 * characters each kind of malformed UTF-8 becomes.
 */
#include "cli/redact.h"

#include <string>
#include <utility>
#include <vector>

#include "common/testing.h"

namespace {

// SecretEnv is a std::map and emplace never overwrites, so if a name repeats in `entries` the
// first value is kept.
SecretEnv secrets_of(std::vector<std::pair<std::string, std::string>> entries) {
  SecretEnv secrets;
  for (auto& [name, value] : entries) secrets.emplace(name, SecretText::copy_of(value));
  return secrets;
}

// redact takes its SecretText by value, so each call gets a fresh copy of the plain test text.
std::string redacted(std::string_view text, const SecretEnv& secrets) {
  return redact(SecretText::copy_of(text), secrets);
}

// One redact case: secrets as plain name/value pairs, the input text, and the exact output
// expected.
struct RedactCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> secrets;
  std::string input;
  std::string expected;
};

class Redact : public testing::TestWithParam<RedactCase> {};

TEST_P(Redact, CleansText) {
  const RedactCase& c = GetParam();
  EXPECT_EQ(redacted(c.input, secrets_of(c.secrets)), c.expected);
}

// "p@ss/é+~x": Base64 "cEBzcy/DqSt+eA==", percent-encoding "p%40ss%2F%C3%A9%2B~x".
const std::vector<std::pair<std::string, std::string>> kPass = {{"TOKEN", "p@ss/\xC3\xA9+~x"}};

// LongestFirst: with "abc" and "abcdef", the longer one is replaced first, so "abc" cannot take
// the front of "abcdef" and leave "[REDACTED]def". NonOverlappingLeftToRight: "aa" in "aaa"
// matches at 0 and the search resumes at 2, leaving the last "a". OtherEncodingsUntouched: the
// URL-safe alphabet, unpadded Base64, a run of hex digits and lowercase percent escapes are not
// among the forms searched. EmptySecretRedactsNothing: an empty value would match everywhere, so
// it is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Redact,
    testing::Values(
        RedactCase{"Value", kPass, "a p@ss/\xC3\xA9+~x b p@ss/\xC3\xA9+~x",
                   "a [REDACTED] b [REDACTED]"},
        RedactCase{"Base64", kPass, "key=cEBzcy/DqSt+eA==;", "key=[REDACTED];"},
        RedactCase{"PercentEncoding", kPass, "?q=p%40ss%2F%C3%A9%2B~x&", "?q=[REDACTED]&"},
        RedactCase{"OtherEncodingsUntouched", kPass,
                   "cEBzcy_DqSt-eA== cEBzcy/DqSt+eA 704073732fc3a92b7e78 p%40ss%2f%c3%a9%2b~x",
                   "cEBzcy_DqSt-eA== cEBzcy/DqSt+eA 704073732fc3a92b7e78 p%40ss%2f%c3%a9%2b~x"},
        RedactCase{
            "LongestFirst", {{"A", "abc"}, {"B", "abcdef"}}, "abcdef abc", "[REDACTED] [REDACTED]"},
        // "D]" occurs at the end of the marker that replaced the longer secret; the markers it
        // brings in are not searched again, as the text holds no control character.
        RedactCase{"InsideEarlierMarker",
                   {{"A", "longsecret"}, {"B", "D]"}},
                   "<longsecret>",
                   "<[REDACTE[REDACTED]>"},
        RedactCase{"NonOverlappingLeftToRight", {{"A", "aa"}}, "aaa", "[REDACTED]a"},
        RedactCase{
            "EmptySecretRedactsNothing", {{"A", ""}, {"B", "xyz"}}, "abc xyz", "abc [REDACTED]"},
        RedactCase{"NoSecrets", {}, "plain text\n", "plain text\n"},
        RedactCase{"CarriageReturnsGo", {}, "one\r\ntwo\r\n", "one\ntwo\n"},
        RedactCase{"EscapeCharacterGoes", {}, "\x1B[31mred\x1B[0m", "[31mred[0m"},
        RedactCase{"TabAndLineFeedStay", {}, "a\tb\nc", "a\tb\nc"},
        RedactCase{"OtherControlsGo",
                   {},
                   std::string("a\0b\x7F"
                               "c\x01\x1F"
                               "d",
                               8),
                   "abcd"},
        RedactCase{"C1ControlsGo",
                   {},
                   "a\xC2\x85"
                   "b\xC2\x9B"
                   "c\xC2\x80\xC2\x9F",
                   "abc"},
        RedactCase{
            "NonControlsStay", {}, "\xC2\xA0\xC3\xA9\xE2\x82\xAC", "\xC2\xA0\xC3\xA9\xE2\x82\xAC"},
        // The secret only comes together once the control characters are removed.
        RedactCase{"SecretSplitByCarriageReturn", {{"A", "SECRET"}}, "SEC\rRET\n", "[REDACTED]\n"},
        RedactCase{"SecretSplitByEscape",
                   {{"A", "SECRET"}},
                   "S\x1B"
                   "ECRET",
                   "[REDACTED]"},
        RedactCase{"Base64SplitByControl", {{"A", "SECRET"}}, "U0VD\x07UkVU", "[REDACTED]"}),
    CaseName());

// Raw input bytes and the exact decoded bytes expected; replacement characters are spelled with
// FFFD.
struct Utf8Case {
  std::string name;
  std::string input;
  std::string expected;
};

class DecodeUtf8 : public testing::TestWithParam<Utf8Case> {};

// decode_utf8 takes bytes as uint8_t, so the string's chars are viewed in place through
// reinterpret_cast rather than copied.
TEST_P(DecodeUtf8, ReplacesInvalidSequences) {
  const Utf8Case& c = GetParam();
  const std::string_view input = c.input;
  const SecretText decoded =
      decode_utf8({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
  EXPECT_EQ(decoded.view(), c.expected);
}

// U+FFFD as its three UTF-8 bytes, joined with neighbouring literals to spell expected outputs.
#define FFFD "\xEF\xBF\xBD"

// A lead byte cut short by the end or by a non-continuation byte is one maximal invalid sequence,
// so it gives one U+FFFD. C0 can never start a sequence, and E0, ED and F4 each reject the second
// byte given here. As a result, every byte of those inputs becomes its own U+FFFD: 2, 3, 3 and 4
// replacements.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8,
    testing::Values(Utf8Case{"Ascii", "plain\n", "plain\n"},
                    Utf8Case{"ValidMultiByte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                             "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                    Utf8Case{"StrayByte",
                             "a\xFF"
                             "b",
                             "a" FFFD "b"},
                    Utf8Case{"LoneContinuation", "\x80", FFFD},
                    Utf8Case{"TruncatedAtEnd", "a\xE2\x82", "a" FFFD},
                    Utf8Case{"TruncatedInside", "\xE2\x82x", FFFD "x"},
                    Utf8Case{"Overlong", "\xC0\xAF", FFFD FFFD},
                    Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", FFFD FFFD FFFD},
                    Utf8Case{"Surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
                    Utf8Case{"AboveUnicode", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
                    Utf8Case{"Empty", "", ""}),
    CaseName());

}  // namespace
