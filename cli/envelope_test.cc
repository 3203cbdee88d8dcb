// Deprecated in OpenSSL 3 but still honoured: a replaced random method lets a test make
// the random source fail without a seam in the code under test.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "cli/envelope.h"

#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/testing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a key of `size` bytes, every byte set to `fill`. Sizes other than 32 drive the
// invalid-key paths, and a different `fill` gives a wrong key of the right length.
Bytes key_of(std::size_t size, std::uint8_t fill = 7) {
  return Bytes(size, fill);
}

// Copies the characters byte for byte, with no terminator, so the empty view gives an empty value.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// A Base64 text that does not decode records a failed expectation and yields no bytes, so the
// calling test keeps running and reports its own checks as well.
Bytes decoded(const std::string& text) {
  auto bytes = base64_decode(text);
  EXPECT_THAT(bytes, IsOk());
  if (!bytes) return {};
  return Bytes(bytes->data(), bytes->data() + bytes->size());
}

std::string text_of(const SecretBytes& bytes) {
  return std::string(bytes.view());
}

// The single wrapping key shared by `sealed_envelope` and `open_envelope`. The keys filled with
// 0x41 and 0x43 elsewhere differ from it only in their fill byte.
const Bytes wrap_key = key_of(32, 0x42);

// When sealing fails the failure is recorded and a default Envelope comes back, so later checks
// fail instead of dereferencing an error.
Envelope sealed_envelope(std::string_view value, std::string_view secret_id = "db-password",
                         std::string_view device_id = "laptop-1") {
  auto envelope = encrypt(wrap_key, secret_id, device_id, bytes_of(value));
  EXPECT_THAT(envelope, IsOk());
  return envelope ? *envelope : Envelope{};
}

// Passes the envelope's own identifiers as the expected ones. The binding check therefore always
// agrees, and any failure comes from the cryptographic layers or the decoding.
Result<SecretBytes> open_envelope(const Envelope& envelope) {
  return decrypt(wrap_key, envelope.secret_id, envelope.device_id, envelope);
}

using Field = std::string Envelope::*;

// Pairs a member pointer with the name printed when an expectation fails. The names are the JSON
// keys that the Python side reads.
struct NamedField {
  const char* name;
  Field field;
};

// The four members that hold Base64 text. `version` and the two identifiers are plain values and
// are left out.
const std::array<NamedField, 4> encoded_fields = {{{"nonce", &Envelope::nonce},
                                                   {"ciphertext", &Envelope::ciphertext},
                                                   {"wrapNonce", &Envelope::wrap_nonce},
                                                   {"wrappedKey", &Envelope::wrapped_key}}};

// The device comes before the secret. With both identifiers empty the two colons still remain, so
// the result is never shorter than the prefix and its separators.
TEST(Aad, PutsTheDeviceFirst) {
  EXPECT_EQ(aad("db-password", "laptop-1"), "QuelmVault/v1/secret:laptop-1:db-password");
  EXPECT_EQ(aad("", ""), "QuelmVault/v1/secret::");
}

TEST(Envelope, RoundTripsAndHasTheDocumentedShape) {
  // Lengths 0 to 3 cover every remainder modulo 3, so every padding case of the Base64 text
  // occurs.
  for (const std::size_t length : {0, 1, 2, 3, 16, 100}) {
    const std::string value(length, 'v');
    const Envelope envelope = sealed_envelope(value);
    EXPECT_EQ(envelope.version, 1);
    EXPECT_EQ(envelope.secret_id, "db-password");
    EXPECT_EQ(envelope.device_id, "laptop-1");
    // 16 Base64 symbols hold 12 bytes, the GCM nonce length. The 64 symbols of `wrapped_key` hold
    // 48 bytes: the 32-byte data key plus its 16-byte tag.
    EXPECT_EQ(envelope.nonce.size(), 16u);
    EXPECT_EQ(envelope.wrap_nonce.size(), 16u);
    EXPECT_EQ(envelope.wrapped_key.size(), 64u);
    // GCM adds no padding, so the sealed data is the value's length plus the 16-byte tag. For
    // example, 100 bytes become 116.
    EXPECT_EQ(decoded(envelope.ciphertext).size(), length + 16);
    auto opened = open_envelope(envelope);
    ASSERT_THAT(opened, IsOk());
    EXPECT_EQ(text_of(*opened), value);
  }
}

TEST(Envelope, EmptyValueIsTheTagAlone) {
  const Envelope envelope = sealed_envelope("");
  // The 16-byte tag takes five full groups of three bytes plus one byte, which encodes as 24
  // symbols ending in "==".
  EXPECT_EQ(envelope.ciphertext.size(), 24u);
  EXPECT_EQ(decoded(envelope.ciphertext).size(), 16u);
  auto opened = open_envelope(envelope);
  ASSERT_THAT(opened, IsOk());
  EXPECT_TRUE(opened->empty());
}

TEST(Envelope, EverySealingIsFresh) {
  const Envelope first = sealed_envelope("same");
  const Envelope second = sealed_envelope("same");
  // Each of the four encoded members differs between two sealings of the same value, which shows a
  // fresh data key and fresh nonces on every call.
  for (const auto& [name, field] : encoded_fields) {
    EXPECT_NE(first.*field, second.*field) << name;
  }
  // Within one envelope the two layers draw separate nonces.
  EXPECT_NE(first.nonce, first.wrap_nonce);
  EXPECT_EQ(text_of(*open_envelope(first)), "same");
  EXPECT_EQ(text_of(*open_envelope(second)), "same");
}

// Published AES-256-GCM example with 96-bit nonce and associated data: our decryption must
// agree with the cipher's definition, not only with our own encryption.
TEST(Open, AgreesWithThePublishedTestVector) {
  // Reads two digits at a time. Because of `i + 1 < size`, a lone trailing digit is ignored.
  auto hex = [](std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      out.push_back(
          static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  const Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = hex("cafebabefacedbaddecaf888");
  const Bytes plain =
      hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
          "49a6b525b16aedf5aa0de657ba637b39");
  const Bytes associated = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes sealed =
      hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
          "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
  // The associated data is passed as a string holding the raw bytes, because `open` takes text.
  const std::string aad_text(associated.begin(), associated.end());
  auto opened = open(key, base64_encode(nonce), base64_encode(sealed), aad_text);
  ASSERT_THAT(opened, IsOk());
  EXPECT_TRUE(opened->equals(plain));
  // Dropping the first byte of the associated data alone must break authentication.
  EXPECT_THAT(open(key, base64_encode(nonce), base64_encode(sealed), aad_text.substr(1)),
              FailsWith("envelope authentication failed"));
}

TEST(SealOpen, RoundTripAndWrongKeyOrAssociatedData) {
  auto sealed = seal(wrap_key, bytes_of("value"), "bound");
  ASSERT_THAT(sealed, IsOk());
  auto opened = open(wrap_key, sealed->nonce, sealed->ciphertext, "bound");
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(text_of(*opened), "value");
  // A key differing only in its fill byte, a single letter in another case, and empty associated
  // data are each refused with the same message.
  EXPECT_THAT(open(key_of(32, 0x43), sealed->nonce, sealed->ciphertext, "bound"),
              FailsWith("envelope authentication failed"));
  EXPECT_THAT(open(wrap_key, sealed->nonce, sealed->ciphertext, "bounD"),
              FailsWith("envelope authentication failed"));
  EXPECT_THAT(open(wrap_key, sealed->nonce, sealed->ciphertext, ""),
              FailsWith("envelope authentication failed"));
}

TEST(SealOpen, KeyOfTheWrongLengthIsRefused) {
  // 16 is a valid AES-128 length but is still refused, since only 32 bytes are accepted. The nonce
  // and sealed text passed to `open` are well formed (12 and 16 bytes), so the key check is what
  // fails.
  for (const std::size_t size : {0, 16, 31, 33}) {
    EXPECT_THAT(seal(key_of(size), bytes_of("v"), "a"), FailsWith("invalid key")) << size;
    EXPECT_THAT(open(key_of(size), "AAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAA==", "a"),
                FailsWith("invalid key"))
        << size;
  }
}

TEST(Envelope, WrapKeyOfTheWrongLengthIsRefusedBothWays) {
  const Envelope envelope = sealed_envelope("v");
  // Checked after a successful sealing, so `decrypt` refuses the wrong-length key even for an
  // envelope that would otherwise open.
  for (const std::size_t size : {0, 31, 33}) {
    EXPECT_THAT(encrypt(key_of(size), "s", "d", bytes_of("v")), FailsWith("invalid key")) << size;
    EXPECT_THAT(decrypt(key_of(size), envelope.secret_id, envelope.device_id, envelope),
                FailsWith("invalid key"))
        << size;
  }
}

TEST(Envelope, UnwrappedKeyOfTheWrongLengthIsRefused) {
  const std::string associated = aad("s", "d");
  // The data layer is sealed under a proper 32-byte key. Only the wrapped key has the wrong
  // length.
  const Sealed data = *seal(key_of(32, 1), bytes_of("v"), associated);
  for (const std::size_t size : {31, 33}) {
    // The wrapped key authenticates under `wrap_key` with the same associated data. Refusal
    // therefore has to come from checking the unwrapped key's length, not from authentication.
    const Sealed wrapped = *seal(wrap_key, key_of(size, 1), associated);
    const Envelope envelope{
        1, "s", "d", data.nonce, data.ciphertext, wrapped.nonce, wrapped.ciphertext};
    EXPECT_THAT(decrypt(wrap_key, "s", "d", envelope), FailsWith("invalid key")) << size;
  }
}

TEST(Envelope, FlippingAnyBitOfEitherLayerFailsAuthentication) {
  const Envelope original = sealed_envelope("hello");
  for (const auto& [name, field] : encoded_fields) {
    // For "hello" the members decode to 12, 21, 12 and 48 bytes, so 96 + 168 + 96 + 384 bit flips
    // are tried.
    const Bytes bytes = decoded(original.*field);
    for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
      Bytes changed = bytes;
      // Byte `bit / 8`, bit `bit % 8`. For example, bit 13 toggles 0x20 of byte 1.
      changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      Envelope envelope = original;
      envelope.*field = base64_encode(changed);
      EXPECT_THAT(open_envelope(envelope), FailsWith("envelope authentication failed"))
          << name << " bit " << bit;
    }
  }
}

TEST(Envelope, ShortenedOrLengthenedSealedTextFailsAuthentication) {
  const Envelope original = sealed_envelope("hello");
  for (const Field field : {&Envelope::ciphertext, &Envelope::wrapped_key}) {
    const Bytes bytes = decoded(original.*field);
    // For the 21-byte sealed "hello" the variants are 20, 20, 16 (tag alone), 15 (shorter than a
    // tag) and 0 bytes, then 22 with a zero appended.
    std::vector<Bytes> variants = {
        Bytes(bytes.begin(), bytes.end() - 1), Bytes(bytes.begin() + 1, bytes.end()),
        Bytes(bytes.end() - 16, bytes.end()), Bytes(bytes.begin(), bytes.begin() + 15), Bytes{}};
    variants.push_back(bytes);
    variants.back().push_back(0);
    for (const Bytes& variant : variants) {
      Envelope envelope = original;
      envelope.*field = base64_encode(variant);
      EXPECT_THAT(open_envelope(envelope), FailsWith("envelope authentication failed"))
          << variant.size() << " bytes";
    }
  }
}

TEST(Envelope, SwappedFieldsFailAuthentication) {
  const Envelope a = sealed_envelope("first value");
  const Envelope b = sealed_envelope("second value");

  Envelope nonces_swapped = a;
  // The two nonces alone swapped.
  std::swap(nonces_swapped.nonce, nonces_swapped.wrap_nonce);
  Envelope layers_swapped = a;
  // Each layer's nonce and sealed text stay paired, but the layers trade places, so the data key
  // would be read from the data layer.
  std::swap(layers_swapped.nonce, layers_swapped.wrap_nonce);
  std::swap(layers_swapped.ciphertext, layers_swapped.wrapped_key);
  Envelope data_from_b = a;
  data_from_b.nonce = b.nonce;
  data_from_b.ciphertext = b.ciphertext;
  Envelope wrap_from_b = a;
  wrap_from_b.wrap_nonce = b.wrap_nonce;
  wrap_from_b.wrapped_key = b.wrapped_key;
  // Only the sealed text comes from b. Its nonce stays a's.
  Envelope ciphertext_from_b = a;
  ciphertext_from_b.ciphertext = b.ciphertext;

  for (const Envelope* envelope :
       {&nonces_swapped, &layers_swapped, &data_from_b, &wrap_from_b, &ciphertext_from_b}) {
    EXPECT_THAT(open_envelope(*envelope), FailsWith("envelope authentication failed"));
  }
  // Both layers of b together are simply b.
  Envelope all_from_b = data_from_b;
  // The wrapping layer of b, added to b's data layer, restores b completely.
  all_from_b.wrap_nonce = b.wrap_nonce;
  all_from_b.wrapped_key = b.wrapped_key;
  EXPECT_EQ(text_of(*open_envelope(all_from_b)), "second value");
}

TEST(Envelope, RenamedEnvelopeFailsAuthentication) {
  const Envelope original = sealed_envelope("v", "db-password", "laptop-1");
  Envelope renamed = original;
  renamed.secret_id = "api-token";
  // The expected identifiers match the renamed envelope, so the binding check passes and the
  // failure comes from the associated data bound at sealing.
  EXPECT_THAT(decrypt(wrap_key, "api-token", "laptop-1", renamed),
              FailsWith("envelope authentication failed"));
  Envelope moved = original;
  moved.device_id = "laptop-2";
  EXPECT_THAT(decrypt(wrap_key, "db-password", "laptop-2", moved),
              FailsWith("envelope authentication failed"));
  // The two identifiers are not interchangeable either.
  const Envelope symmetric = sealed_envelope("v", "same", "other");
  // The same identifiers in swapped roles give a different associated data, because the device
  // comes first.
  Envelope flipped = symmetric;
  std::swap(flipped.secret_id, flipped.device_id);
  EXPECT_THAT(decrypt(wrap_key, "other", "same", flipped),
              FailsWith("envelope authentication failed"));
}

// An envelope header that disagrees with the expected "db-password" / "laptop-1" binding or with
// version 1. `name` becomes the test name.
struct Binding {
  const char* name;
  std::uint8_t version;
  const char* secret_id;
  const char* device_id;
};

class BindingMismatch : public testing::TestWithParam<Binding> {};

// Every encoded member is garbage, so a decoder that ran first would answer differently.
TEST_P(BindingMismatch, IsFoundBeforeAnythingIsDecoded) {
  // "*" is not valid Base64 in any member.
  const Envelope envelope{
      GetParam().version, GetParam().secret_id, GetParam().device_id, "*", "*", "*", "*"};
  EXPECT_THAT(decrypt(wrap_key, "db-password", "laptop-1", envelope),
              FailsWith("envelope binding mismatch"));
  // A 5-byte key is refused only after the binding, so the binding is checked before the key
  // length as well.
  EXPECT_THAT(decrypt(key_of(5), "db-password", "laptop-1", envelope),
              FailsWith("envelope binding mismatch"));
}

INSTANTIATE_TEST_SUITE_P(
    Envelope, BindingMismatch,
    testing::Values(Binding{"Version0", 0, "db-password", "laptop-1"},
                    Binding{"Version2", 2, "db-password", "laptop-1"},
                    Binding{"Version255", 255, "db-password", "laptop-1"},
                    Binding{"SecretLastCharacter", 1, "db-passworD", "laptop-1"},
                    Binding{"SecretPrefix", 1, "db-passwor", "laptop-1"},
                    Binding{"SecretLonger", 1, "db-password ", "laptop-1"},
                    Binding{"SecretEmpty", 1, "", "laptop-1"},
                    Binding{"DeviceFirstCharacter", 1, "db-password", "Laptop-1"},
                    Binding{"DeviceLonger", 1, "db-password", "laptop-10"},
                    Binding{"IdentifiersSwapped", 1, "laptop-1", "db-password"}),
    [](const auto& p) { return std::string(p.param.name); });

// One corruption of one encoded member and the message `open_envelope` must fail with.
struct Malformed {
  const char* name;
  Field field;
  // Replaces the member's Base64 text.
  std::string (*edit)(const std::string& text);
  const char* message;
};

class MalformedMember : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedMember, FailsWithTheDecodersOrTheLengthMessage) {
  // An empty value makes the sealed text 24 symbols ending in "==". `unpadded` and `stray_bits`
  // depend on that.
  Envelope envelope = sealed_envelope("");
  envelope.*GetParam().field = GetParam().edit(envelope.*GetParam().field);
  EXPECT_THAT(open_envelope(envelope), FailsWith(GetParam().message));
}

// The member's decoded bytes minus one. For a nonce, 12 becomes 11.
std::string shortened(const std::string& text) {
  Bytes bytes = decoded(text);
  bytes.pop_back();
  return base64_encode(bytes);
}
std::string lengthened(const std::string& text) {
  Bytes bytes = decoded(text);
  bytes.push_back(0);
  return base64_encode(bytes);
}
// Cuts at the first '='. Text with no '=' comes back whole, because `find` yields npos.
std::string unpadded(const std::string& text) {
  return text.substr(0, text.find('='));
}
// '-' belongs only to the URL-safe alphabet, so the standard decoder must stop at offset 0.
std::string url_safe(const std::string& text) {
  return "-" + text.substr(1);
}
// One more character makes the length no longer a multiple of four.
std::string with_newline(const std::string& text) {
  return text + "\n";
}
std::string stray_bits(const std::string& text) {
  // The last symbol before "==" carries four unused bits; set the lowest.
  static constexpr std::string_view symbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = text;
  // Relies on the padding added by `sealed_envelope("")`. Text without '=' would index out of
  // range.
  char& last = out[out.find('=') - 1];
  // XOR with 1 on the symbol's index keeps it inside the alphabet and changes only its lowest bit.
  last = symbols[symbols.find(last) ^ 1];
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Envelope, MalformedMember,
    testing::Values(
        Malformed{"Nonce11Bytes", &Envelope::nonce, shortened, "invalid nonce"},
        Malformed{"Nonce13Bytes", &Envelope::nonce, lengthened, "invalid nonce"},
        Malformed{"WrapNonce11Bytes", &Envelope::wrap_nonce, shortened, "invalid nonce"},
        Malformed{"WrapNonce13Bytes", &Envelope::wrap_nonce, lengthened, "invalid nonce"},
        Malformed{"NonceUrlSafe", &Envelope::nonce, url_safe, "invalid Base64 symbol at offset 0"},
        Malformed{"WrapNonceNewline", &Envelope::wrap_nonce, with_newline, "invalid Base64 length"},
        Malformed{"CiphertextUnpadded", &Envelope::ciphertext, unpadded, "invalid Base64 length"},
        Malformed{"CiphertextStrayBits", &Envelope::ciphertext, stray_bits,
                  "invalid Base64 trailing bits"},
        Malformed{"WrappedKeyUrlSafe", &Envelope::wrapped_key, url_safe,
                  "invalid Base64 symbol at offset 0"},
        Malformed{"WrappedKeyNewline", &Envelope::wrapped_key, with_newline,
                  "invalid Base64 length"}),
    [](const auto& p) { return std::string(p.param.name); });

// A random source that delivers a fixed number of draws and then fails.
int draws_left = 0;
// Each call consumes one draw whatever `size` is, and fills the buffer with a constant. Returning
// 0 reports failure to the caller.
int limited_bytes(unsigned char* buffer, int size) {
  if (draws_left == 0) return 0;
  --draws_left;
  std::memset(buffer, 0x5a, static_cast<std::size_t>(size));
  return 1;
}
// Reports the source as ready only while draws remain.
int limited_status() {
  return draws_left > 0 ? 1 : 0;
}
// In the order seed, bytes, cleanup, add, pseudorand, status. Both byte entries use the limited
// source, so either kind of request runs dry.
const RAND_METHOD limited_method = {nullptr, limited_bytes, nullptr,
                                    nullptr, limited_bytes, limited_status};

class FailingRandom : public testing::Test {
 protected:
  // Replaces the process-wide source for this test only.
  void SetUp() override { ASSERT_EQ(RAND_set_rand_method(&limited_method), 1); }
  // Restores the default source, so later tests draw normally.
  void TearDown() override { RAND_set_rand_method(RAND_OpenSSL()); }
};

TEST_F(FailingRandom, NoEnvelopeWithoutRandomBytes) {
  // Three draws: the data key, then the nonce of each layer.
  for (int allowed = 0; allowed < 3; ++allowed) {
    // With 0, 1 or 2 draws at least one of the three required draws is missing.
    draws_left = allowed;
    EXPECT_THAT(encrypt(wrap_key, "s", "d", bytes_of("v")), FailsWith("encryption failed"))
        << allowed << " draws";
  }
  draws_left = 0;
  // `seal` alone needs a nonce, so zero draws must fail it too.
  EXPECT_THAT(seal(wrap_key, bytes_of("v"), "a"), FailsWith("encryption failed"));
  // With all three the same source gives a sound envelope, so the failures above came from
  // the missing draws.
  draws_left = 3;
  // Every draw is the same constant, yet the envelope still opens. This shows that `encrypt`
  // depends on the draws succeeding, not on their values.
  auto envelope = encrypt(wrap_key, "s", "d", bytes_of("v"));
  ASSERT_THAT(envelope, IsOk());
  EXPECT_EQ(text_of(*decrypt(wrap_key, "s", "d", *envelope)), "v");
}

// A second, independent AES-GCM implementation reads and writes the same envelopes. One
// run handles every case, since starting the interpreter costs more than all the rest.
constexpr const char* python_side = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

def bound(secret_id, device_id):
    return ("QuelmVault/v1/secret:" + device_id + ":" + secret_id).encode()

def unb64(text):
    return base64.b64decode(text, validate=True)

def b64(data):
    return base64.b64encode(data).decode()

def decrypt(key, path):
    with open(path) as f:
        env = json.load(f)
    assert env["version"] == 1
    aad = bound(env["secretId"], env["deviceId"])
    data_key = AESGCM(key).decrypt(unb64(env["wrapNonce"]), unb64(env["wrappedKey"]), aad)
    return AESGCM(data_key).decrypt(unb64(env["nonce"]), unb64(env["ciphertext"]), aad).hex()

def encrypt(key, secret_id, device_id, value):
    aad = bound(secret_id, device_id)
    data_key = AESGCM.generate_key(bit_length=256)
    nonce, wrap_nonce = os.urandom(12), os.urandom(12)
    return json.dumps({
        "version": 1, "secretId": secret_id, "deviceId": device_id,
        "nonce": b64(nonce), "ciphertext": b64(AESGCM(data_key).encrypt(nonce, value, aad)),
        "wrapNonce": b64(wrap_nonce), "wrappedKey": b64(AESGCM(key).encrypt(wrap_nonce, data_key, aad)),
    })

mode, key = sys.argv[1], bytes.fromhex(sys.argv[2])
for item in sys.argv[3:]:
    if mode == "decrypt":
        print(decrypt(key, item))
    else:
        print(encrypt(key, "db-password", "laptop-1", bytes.fromhex(item)))
)";

// Lowercase digits, matching Python's `bytes.hex()`, so lines can be compared as text.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Covers the empty value, ASCII text, non-ASCII bytes with a newline, and a value much longer than
// a block. Passing values as hex keeps them intact through the shell.
const std::vector<Bytes> interop_values = {{},
                                           bytes_of("s3cr3t"),
                                           bytes_of("\xe5\xaf\x86\xe7\xa0\x81 with a\nnewline"),
                                           Bytes(1000, 0xfe)};

class Interoperation : public testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X's in place, so the buffer must be a writable array, not a literal.
    char pattern[] = "/tmp/mirvak-envelope-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    // The script lives in the temporary directory and is removed in TearDown.
    std::ofstream(path("side.py")) << python_side;
  }
  void TearDown() override {
    // `rmdir` only removes an empty directory, so every file written must be unlinked first.
    for (const std::string& name : m_files) ::unlink(name.c_str());
    ::unlink(path("side.py").c_str());
    ::rmdir(m_dir.c_str());
  }

  std::string path(const std::string& name) { return m_dir + "/" + name; }

  // Records the full path, so TearDown can remove the file, and returns it for use as a script
  // argument.
  std::string write(const std::string& name, const std::string& text) {
    m_files.push_back(path(name));
    std::ofstream(m_files.back()) << text;
    return m_files.back();
  }

  // The script's output lines; a failed expectation when it exits with a failure.
  std::vector<std::string> python(const std::string& arguments) {
    // The arguments are joined without quoting. Callers add any quotes the shell needs.
    const std::string command = "python3 " + path("side.py") + " " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    // Reads until end of file before `pclose`, so the script never blocks on a full pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    // `pclose` returns the wait status, and 0 means the script exited normally with status 0.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    std::vector<std::string> lines;
    // Only lines ended by '\n' are kept. A trailing fragment without a newline is dropped. Each
    // `print` in the script ends its line.
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(out.substr(start, end - start));
    }
    return lines;
  }

  std::string m_dir;
  std::vector<std::string> m_files;
};

TEST_F(Interoperation, TheOtherSideOpensOurEnvelopes) {
  // One interpreter run decrypts every file, and each output line is the hex of one plaintext, in
  // argument order.
  std::string arguments = "decrypt " + hex_of(wrap_key);
  for (std::size_t i = 0; i < interop_values.size(); ++i) {
    auto envelope = encrypt(wrap_key, "db-password", "laptop-1", interop_values[i]);
    ASSERT_THAT(envelope, IsOk());
    // The envelope is written as the same JSON form the other side parses, with the keys named in
    // `encoded_fields`.
    arguments += " " + write(std::to_string(i) + ".json", compact(envelope_json(*envelope)));
  }
  const std::vector<std::string> opened = python(arguments);
  ASSERT_EQ(opened.size(), interop_values.size());
  // The empty value comes back as an empty line, which `hex_of` of nothing also gives.
  for (std::size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i], hex_of(interop_values[i]));
}

TEST_F(Interoperation, WeOpenTheOtherSidesEnvelopes) {
  std::string arguments = "encrypt " + hex_of(wrap_key);
  // The quotes keep the empty value as an argument. Without them, the shell would drop it and the
  // line count would not match.
  for (const Bytes& value : interop_values) arguments += " '" + hex_of(value) + "'";
  const std::vector<std::string> texts = python(arguments);
  ASSERT_EQ(texts.size(), interop_values.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each output line is one JSON envelope bound to "db-password" and "laptop-1".
    auto envelope = parse_envelope(texts[i]);
    ASSERT_THAT(envelope, IsOk()) << texts[i];
    auto opened = decrypt(wrap_key, "db-password", "laptop-1", *envelope);
    ASSERT_THAT(opened, IsOk());
    EXPECT_TRUE(opened->equals(interop_values[i]));
    // A key differing only in its fill byte must fail authentication on the other side's envelopes
    // too.
    EXPECT_THAT(decrypt(key_of(32, 0x41), "db-password", "laptop-1", *envelope),
                FailsWith("envelope authentication failed"));
  }
}

}  // namespace
