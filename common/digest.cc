/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and renders them as lowercase
 * hexadecimal, either over bytes in memory or over a file streamed through one 1 MiB buffer.
 * DigestContext owns the EVP context and finish reads out the result, so each caller only
 * initialises the context and feeds it.
 */
#include "common/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

// Large enough to keep the digest ahead of the system-call cost, small enough to keep
// memory flat whatever the file's size.
constexpr std::size_t chunk_size = 1 << 20;

// Frees the context when its scope ends, including the early returns taken on read failures in
// hash.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  return to_hex({digest, length});
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so 0xa5 becomes "a5".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  DigestContext d;
  EVP_DigestInit_ex(d.ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(d.ctx, bytes.data(), bytes.size());
  return finish(d.ctx);
}

Result<std::string> hash(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  // Closes the descriptor on each return below, whether the read succeeds or fails.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  DigestContext d;
  EVP_DigestInit_ex(d.ctx, EVP_sha256(), nullptr);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunk_size);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), chunk_size);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // A read of zero bytes is the end of the file.
    if (n == 0) break;
    EVP_DigestUpdate(d.ctx, buffer.get(), static_cast<std::size_t>(n));
  }
  return finish(d.ctx);
}
