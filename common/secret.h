// Owning buffers for keys, tokens, typed and decrypted secrets and captured output.
// Their storage is wiped when released, when it grows and when it is cleared; they
// cannot be copied, only moved, so no stray copy outlives the owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// Overwrites memory in a way the compiler may not drop.
void secure_wipe(void* data, std::size_t size);

class SecretBytes {
 public:
  SecretBytes() = default;
  // An empty buffer whose storage already holds `capacity` bytes, so that filling it
  // up to that size never reallocates.
  static SecretBytes with_capacity(std::size_t capacity);
  static SecretBytes copy_of(std::span<const std::uint8_t> bytes);
  static SecretBytes copy_of(std::string_view text);
  // `size` bytes of zeros.
  static SecretBytes zeros(std::size_t size);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  void append(const void* data, std::size_t size);
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push_back(std::uint8_t byte) { append(&byte, 1); }
  // Shrinks (wiping the tail) or grows with zeros.
  void resize(std::size_t size);
  void reserve(std::size_t capacity);
  // Wipes the content; the storage is kept.
  void clear();

  std::uint8_t* data() { return m_data.get(); }
  const std::uint8_t* data() const { return m_data.get(); }
  std::size_t size() const { return m_size; }
  std::size_t capacity() const { return m_capacity; }
  bool empty() const { return m_size == 0; }
  std::span<const std::uint8_t> bytes() const { return {m_data.get(), m_size}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(m_data.get()), m_size};
  }

  // Constant-time comparison of contents (the lengths are not secret).
  bool equals(std::span<const std::uint8_t> other) const;

 private:
  void release();

  std::unique_ptr<std::uint8_t[]> m_data;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

// Text is kept in the same kind of buffer; view() gives it as UTF-8.
using SecretText = SecretBytes;

// Constant-time equality for tokens and digests of secrets.
bool constant_time_equal(std::string_view a, std::string_view b);
