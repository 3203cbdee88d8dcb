/*
 * SecretBytes is a growable byte buffer whose storage is wiped with OPENSSL_cleanse whenever it is
 * released, replaced during growth, shrunk or cleared. The factories reserve the exact size first,
 * so the copy that follows needs no second allocation. Equality checks use CRYPTO_memcmp, so the
 * time taken does not depend on where the bytes differ.
 */
#include "common/secret.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

SecretBytes SecretBytes::with_capacity(std::size_t capacity) {
  SecretBytes result;
  result.reserve(capacity);
  return result;
}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBytes result = with_capacity(bytes.size());
  result.append(bytes.data(), bytes.size());
  return result;
}

SecretBytes SecretBytes::copy_of(std::string_view text) {
  SecretBytes result = with_capacity(text.size());
  result.append(text);
  return result;
}

SecretBytes SecretBytes::zeros(std::size_t size) {
  SecretBytes result = with_capacity(size);
  result.resize(size);
  return result;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : m_data(std::move(other.m_data)), m_size(other.m_size), m_capacity(other.m_capacity) {
  other.m_size = 0;
  other.m_capacity = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The current contents are wiped before the other buffer's storage is taken over.
    release();
    m_data = std::move(other.m_data);
    m_size = other.m_size;
    m_capacity = other.m_capacity;
    other.m_size = 0;
    other.m_capacity = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::release() {
  // The whole capacity is wiped, not just the size, because bytes beyond the size may still hold
  // data left by an earlier resize or clear.
  secure_wipe(m_data.get(), m_capacity);
  m_data.reset();
  m_size = 0;
  m_capacity = 0;
}

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity <= m_capacity) return;
  // The new storage starts uninitialised; only the first m_size bytes are copied into it.
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (m_size > 0) std::memcpy(grown.get(), m_data.get(), m_size);
  // The old storage is wiped before it goes back to the allocator.
  secure_wipe(m_data.get(), m_capacity);
  m_data = std::move(grown);
  m_capacity = capacity;
}

void SecretBytes::append(const void* data, std::size_t size) {
  if (size == 0) return;
  // Growth at least doubles the capacity: with size 5 and capacity 8, appending 10 bytes reserves
  // max(15, 16) = 16.
  if (m_size + size > m_capacity) reserve(std::max(m_size + size, m_capacity * 2));
  std::memcpy(m_data.get() + m_size, data, size);
  m_size += size;
}

void SecretBytes::resize(std::size_t size) {
  // Shrinking wipes the dropped tail, and growing zero-fills the new bytes, so no stale data
  // becomes readable.
  if (size < m_size) {
    secure_wipe(m_data.get() + size, m_size - size);
  } else if (size > m_size) {
    reserve(size);
    std::memset(m_data.get() + m_size, 0, size - m_size);
  }
  m_size = size;
}

void SecretBytes::clear() {
  // The storage and capacity are kept; only the contents are wiped.
  secure_wipe(m_data.get(), m_capacity);
  m_size = 0;
}

bool SecretBytes::equals(std::span<const std::uint8_t> other) const {
  // A length mismatch returns early, so only the length affects timing; the empty case skips the
  // call, since the buffer may have no storage at all.
  return other.size() == m_size && (m_size == 0 || CRYPTO_memcmp(m_data.get(), other.data(), m_size) == 0);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}
