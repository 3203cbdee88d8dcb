/*
 * Checks the signing functions against published Ed25519 vectors, against the seed-length rule,
 * and against OpenSSL's own verifier. Each vector case derives the public key and signature from
 * hex input and compares them as hex. The exactness test verifies with the public half alone, so
 * the output of sign is tied to the output of public_key.
 */
#include "cli/signing.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/testing.h"

namespace {

// Decodes two hex digits at a time, and an odd trailing digit is dropped. The empty string yields
// an empty vector, which is how the "Empty" case signs a zero-length message. A non-hex pair
// throws from stoi.
std::vector<std::uint8_t> bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct Vector {
  const char* name;
  std::string seed;
  std::string message;
  std::string public_key;
  std::string signature;
};

class SigningVectorTest : public ::testing::TestWithParam<Vector> {};

// The first two test vectors of RFC 8032, section 7.1.
TEST_P(SigningVectorTest, MatchesThePublishedVectors) {
  const Vector& v = GetParam();
  const auto key = public_key(bytes(v.seed));
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(to_hex(*key), v.public_key);
  const auto signature = sign(bytes(v.seed), bytes(v.message));
  ASSERT_THAT(signature, IsOk());
  EXPECT_EQ(to_hex(*signature), v.signature);
}

// The last argument names each generated case after Vector::name, so the cases appear as
// Rfc8032/SigningVectorTest.MatchesThePublishedVectors/Empty and /OneByte.
INSTANTIATE_TEST_SUITE_P(
    Rfc8032, SigningVectorTest,
    ::testing::Values(
        Vector{"Empty", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
               "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
               "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
               "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        Vector{"OneByte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
               "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
               "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e"
               "458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"}),
    [](const ::testing::TestParamInfo<Vector>& tested) { return std::string(tested.param.name); });

// Both functions share load's length check, so each wrong size must fail in both, with empty input
// included as size 0.
TEST(SigningTest, OnlyA32ByteSeedIsAKey) {
  for (const std::size_t size : {0, 31, 33, 64}) {
    const std::vector<std::uint8_t> seed(size, 7);
    EXPECT_THAT(public_key(seed), FailsWith("invalid signing key")) << size;
    EXPECT_THAT(sign(seed, seed), FailsWith("invalid signing key")) << size;
  }
}

TEST(SigningTest, ASignatureCoversExactlyTheMessage) {
  const std::vector<std::uint8_t> seed(32, 1);
  const std::string text = "QuelmVault/v1/auth:dev:nonce";
  const std::vector<std::uint8_t> message(text.begin(), text.end());
  const auto key = public_key(seed);
  const auto signature = sign(seed, message);
  ASSERT_THAT(key, IsOk());
  ASSERT_THAT(signature, IsOk());

  // Builds a fresh verifying key from the 32 bytes public_key returned and checks the one
  // signature made above against the given text.
  const auto verifies = [&](const std::vector<std::uint8_t>& signed_text) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature->data(), signature->size(), signed_text.data(),
                            signed_text.size()) == 1;
  };
  EXPECT_TRUE(verifies(message));
  std::vector<std::uint8_t> changed = message;
  // Flipping one bit of the last byte, and below dropping that byte entirely, must both fail
  // verification: the signature covers every byte and the exact length.
  changed.back() ^= 1;
  EXPECT_FALSE(verifies(changed));
  EXPECT_FALSE(verifies({message.begin(), message.end() - 1}));
}

}  // namespace
