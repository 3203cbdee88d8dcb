/*
 * Checks base64_encode and base64_decode against the standard examples, a round trip over all byte
 * values, and a table of non-canonical texts that the decoder must refuse, each with the exact
 * message it has to give.
 */
#include "common/base64.h"

#include <string>
#include <vector>

#include "common/testing.h"

namespace {

// Decoded data arrives as SecretBytes, so it is viewed as text to compare with the plain strings.
std::string text_of(const SecretBytes& bytes) {
  return std::string(bytes.view());
}

struct Known {
  const char* plain;
  const char* encoded;
};

class Base64Known : public testing::TestWithParam<Known> {};

// Each known pair is checked both ways: encoding the plain text and decoding the encoded text.
TEST_P(Base64Known, EncodesAndDecodesBothWays) {
  EXPECT_EQ(base64_encode(std::string_view(GetParam().plain)), GetParam().encoded);
  auto decoded = base64_decode(GetParam().encoded);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(text_of(*decoded), GetParam().plain);
}

// The published examples, covering every length modulo three.
INSTANTIATE_TEST_SUITE_P(Rfc, Base64Known,
                         testing::Values(Known{"", ""}, Known{"f", "Zg=="}, Known{"fo", "Zm8="},
                                         Known{"foo", "Zm9v"}, Known{"foob", "Zm9vYg=="},
                                         Known{"fooba", "Zm9vYmE="}, Known{"foobar", "Zm9vYmFy"}));

TEST(Base64, EveryByteValueSurvivesTheRoundTrip) {
  std::vector<std::uint8_t> bytes;
  // Values run from 255 down to 0, so every byte value is present.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(255 - i));
  // Lengths 0, 37, 74, 111, 148, 185 and 222 leave remainders 0, 1, 2, 0, 1, 2, 0 modulo three, so
  // each padding case is exercised.
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    const std::span<const std::uint8_t> part(bytes.data(), length);
    auto decoded = base64_decode(base64_encode(part));
    ASSERT_THAT(decoded, IsOk());
    EXPECT_TRUE(decoded->equals(part)) << "length " << length;
  }
  // Bytes 0xff 0xfe 0xfd split into six-bit groups 63, 63, 59, 61, giving "//79"; bytes 193 to 195
  // hold 62, 61, 60, giving groups 15, 35, 52, 60 and "Pj08".
  EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(bytes.data(), 3)), "//79");
  EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(bytes.data() + 193, 3)), "Pj08");
}

// The name becomes the test's name through the lambda at the end of the instantiation.
struct Refused {
  const char* name;
  std::string text;
  const char* message;
};

class Base64Refused : public testing::TestWithParam<Refused> {};

TEST_P(Base64Refused, FailsWithTheDecodersMessage) {
  EXPECT_THAT(base64_decode(GetParam().text), FailsWith(GetParam().message));
}

// Traces: in "Zm9v====" only two "=" count as padding, so the "=" at offset 4 is misplaced
// padding; "Zh==" ends in 'h' (33), whose low four bits are 0001; "Zm9v Zm9v" is nine bytes long,
// so its length fails before any symbol is read; the Nul text is built with an explicit length so
// the zero byte is kept rather than ending the string at "Zm".
INSTANTIATE_TEST_SUITE_P(
    Canonical, Base64Refused,
    testing::Values(Refused{"Unpadded1", "Zg", "invalid Base64 length"},
                    Refused{"Unpadded2", "Zm8", "invalid Base64 length"},
                    Refused{"OnePaddingMissing", "Zg=", "invalid Base64 length"},
                    Refused{"ExtraPadding", "Zm9v====", "invalid Base64 padding"},
                    Refused{"PaddingInside", "Zg==Zm9v", "invalid Base64 padding"},
                    Refused{"PaddingThenSymbol", "Zm=v", "invalid Base64 padding"},
                    Refused{"OnlyPadding", "====", "invalid Base64 padding"},
                    Refused{"ThreePadding", "Z===", "invalid Base64 padding"},
                    Refused{"TrailingBitsBeforeTwo", "Zh==", "invalid Base64 trailing bits"},
                    Refused{"TrailingBitsBeforeOne", "Zm9=", "invalid Base64 trailing bits"},
                    Refused{"UrlSafeMinus", "Zm-v", "invalid Base64 symbol at offset 2"},
                    Refused{"UrlSafeUnderscore", "_m9v", "invalid Base64 symbol at offset 0"},
                    Refused{"Space", "Zm9v Zm9v", "invalid Base64 length"},
                    Refused{"SpaceInGroup", "Zm9 ", "invalid Base64 symbol at offset 3"},
                    Refused{"Newline", "Zm9v\nZm8", "invalid Base64 symbol at offset 4"},
                    Refused{"Nul", std::string("Zm\0v", 4), "invalid Base64 symbol at offset 2"},
                    Refused{"HighByte", "Zm9\xc3", "invalid Base64 symbol at offset 3"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
