/*
 * Derives an Ed25519 key pair from a 32-byte seed through OpenSSL's EVP interface and signs
 * messages with it. Both public functions start with load, which checks the seed length and wraps
 * the library key in a unique_ptr that frees it on every return path. public_key copies out the
 * raw public half. sign runs a one-shot digest-sign.
 */
#include "cli/signing.h"

#include <openssl/evp.h>

#include <memory>

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A seed of any length other than 32 fails here with "invalid signing key" before the library sees
// it. A null key from the library becomes "signing failed".
Result<Key> load(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return error("invalid signing key");
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return error("signing failed");
  return key;
}

}  // namespace

Result<PublicKey> public_key(std::span<const std::uint8_t> seed) {
  const Key key = TRY(load(seed));
  PublicKey out{};
  std::size_t size = out.size();
  // size is both input and output: the library writes back the length it produced, and anything
  // other than 32 counts as failure.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != out.size()) {
    return error("signing failed");
  }
  return out;
}

Result<Signature> sign(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> message) {
  const Key key = TRY(load(seed));
  const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  Signature out{};
  std::size_t size = out.size();
  // Ed25519 takes no digest of its own: a null one means the message is signed as it is.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), out.data(), &size, message.data(), message.size()) != 1 ||
      size != out.size()) {
    return error("signing failed");
  }
  return out;
}
