#include "cli/envelope.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "common/base64.h"

namespace {

constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// EVP takes lengths as int; longer inputs go through in pieces of this size.
constexpr std::size_t max_piece = 1 << 30;

struct CipherDeleter {
  // Freeing the context also cleanses the key schedule it holds.
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

enum class Direction { encrypt, decrypt };

// An AES-256-GCM context keyed and primed with the nonce and the associated data, or null
// when the library cannot make one.
Cipher start(Direction direction, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t> nonce, std::string_view associated) {
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const int encrypting = direction == Direction::encrypt ? 1 : 0;
  // The default GCM nonce length is the 12 bytes we use, so it needs no separate setting.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                        encrypting) != 1) {
    return nullptr;
  }
  const auto* aad_bytes = reinterpret_cast<const unsigned char*>(associated.data());
  for (std::size_t done = 0; done < associated.size();) {
    const std::size_t piece = std::min(max_piece, associated.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), nullptr, &written, aad_bytes + done, static_cast<int>(piece)) !=
        1) {
      return nullptr;
    }
    done += piece;
  }
  return ctx;
}

// Runs `size` bytes through the cipher into `out`, which has room for them (GCM is a
// stream mode: output length equals input length).
bool update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(max_piece, size - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    done += piece;
  }
  return true;
}

}  // namespace

std::string aad(std::string_view secret_id, std::string_view device_id) {
  std::string out = "QuelmVault/v1/secret:";
  out.append(device_id);
  out.push_back(':');
  out.append(secret_id);
  return out;
}

Result<Sealed> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                    std::string_view associated) {
  if (key.size() != key_size) return error("invalid key");
  std::uint8_t nonce[nonce_size];
  if (RAND_bytes(nonce, nonce_size) != 1) return error("encryption failed");

  const Cipher ctx = start(Direction::encrypt, key, nonce, associated);
  if (!ctx) return error("encryption failed");
  std::vector<std::uint8_t> sealed(plaintext.size() + tag_size);
  if (!update(ctx.get(), plaintext.data(), plaintext.size(), sealed.data())) {
    return error("encryption failed");
  }
  int written = 0;
  if (EVP_CipherFinal_ex(ctx.get(), sealed.data() + plaintext.size(), &written) != 1 ||
      written != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tag_size,
                          sealed.data() + plaintext.size()) != 1) {
    return error("encryption failed");
  }
  return Sealed{base64_encode(nonce), base64_encode(sealed)};
}

Result<SecretBytes> open(std::span<const std::uint8_t> key, std::string_view nonce_text,
                         std::string_view ciphertext_text, std::string_view associated) {
  const SecretBytes nonce = TRY(base64_decode(nonce_text));
  if (nonce.size() != nonce_size) return error("invalid nonce");
  if (key.size() != key_size) return error("invalid key");
  SecretBytes sealed = TRY(base64_decode(ciphertext_text));
  // Without a whole tag there is nothing to verify against, which is the same answer as a
  // tag that does not match.
  if (sealed.size() < tag_size) return error("envelope authentication failed");
  const std::size_t length = sealed.size() - tag_size;

  const Cipher ctx = start(Direction::decrypt, key, nonce.bytes(), associated);
  if (!ctx) return error("envelope authentication failed");
  // The tag must be set before the final step; the library keeps its own copy.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, tag_size, sealed.data() + length) !=
      1) {
    return error("envelope authentication failed");
  }
  // Unverified plaintext only ever sits in a wiping buffer, and is dropped (wiped) unless
  // the tag checks out.
  SecretBytes plaintext = SecretBytes::zeros(length);
  if (!update(ctx.get(), sealed.data(), length, plaintext.data())) {
    return error("envelope authentication failed");
  }
  int written = 0;
  std::uint8_t tail[tag_size];
  if (EVP_CipherFinal_ex(ctx.get(), tail, &written) != 1 || written != 0) {
    return error("envelope authentication failed");
  }
  return plaintext;
}

Result<Envelope> encrypt(std::span<const std::uint8_t> wrap_key, std::string_view secret_id,
                         std::string_view device_id, std::span<const std::uint8_t> value) {
  // The data key lives only in this wiping buffer, which every return below releases.
  SecretBytes data_key = SecretBytes::zeros(key_size);
  if (RAND_priv_bytes(data_key.data(), static_cast<int>(key_size)) != 1) {
    return error("encryption failed");
  }
  const std::string associated = aad(secret_id, device_id);
  const Sealed data = TRY(seal(data_key.bytes(), value, associated));
  const Sealed wrapped = TRY(seal(wrap_key, data_key.bytes(), associated));

  Envelope envelope;
  envelope.version = 1;
  envelope.secret_id = std::string(secret_id);
  envelope.device_id = std::string(device_id);
  envelope.nonce = data.nonce;
  envelope.ciphertext = data.ciphertext;
  envelope.wrap_nonce = wrapped.nonce;
  envelope.wrapped_key = wrapped.ciphertext;
  return envelope;
}

Result<SecretBytes> decrypt(std::span<const std::uint8_t> wrap_key, std::string_view secret_id,
                            std::string_view device_id, const Envelope& envelope) {
  if (envelope.version != 1 || envelope.secret_id != secret_id || envelope.device_id != device_id) {
    return error("envelope binding mismatch");
  }
  const std::string associated = aad(secret_id, device_id);
  const SecretBytes data_key =
      TRY(open(wrap_key, envelope.wrap_nonce, envelope.wrapped_key, associated));
  // open() refuses a data key that is not 32 bytes with "invalid key".
  return open(data_key.bytes(), envelope.nonce, envelope.ciphertext, associated);
}
