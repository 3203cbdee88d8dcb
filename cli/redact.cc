#include "cli/redact.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/base64.h"

namespace {

constexpr std::string_view kMarker = "[REDACTED]";

bool continuation(std::uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

void append_replacement(SecretText& out) {
  out.append("\xEF\xBF\xBD");
}

SecretText percent_encoding(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  SecretText out = SecretText::with_capacity(value.size() * 3);
  for (const char c : value) {
    const auto byte = static_cast<std::uint8_t>(c);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (kept) {
      out.push_back(byte);
    } else {
      out.push_back('%');
      out.push_back(static_cast<std::uint8_t>(kHex[byte >> 4]));
      out.push_back(static_cast<std::uint8_t>(kHex[byte & 0x0F]));
    }
  }
  return out;
}

SecretText base64_form(std::string_view value) {
  std::string encoded = base64_encode(value);
  SecretText out = SecretText::copy_of(encoded);
  // base64_encode sizes its string once, so its storage holds the only other copy.
  secure_wipe(encoded.data(), encoded.size());
  return out;
}

// The three forms of every non-empty secret, longest first; equal lengths keep the order in
// which they were added (name order, then value, Base64, percent-encoding).
std::vector<SecretText> forms_of(const SecretEnv& secrets) {
  std::vector<SecretText> forms;
  forms.reserve(secrets.size() * 3);
  for (const auto& [name, value] : secrets) {
    if (value.empty()) continue;
    forms.push_back(SecretText::copy_of(value.view()));
    forms.push_back(base64_form(value.view()));
    forms.push_back(percent_encoding(value.view()));
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const SecretText& a, const SecretText& b) { return a.size() > b.size(); });
  return forms;
}

// Replaces every non-overlapping occurrence of `form`, left to right. A form at least as long
// as the marker is replaced in place, since the text then only shrinks and writing never
// overtakes reading; the freed tail is wiped. A shorter form makes a grown copy, and the old
// one is wiped as it is released.
void replace_all(SecretText& text, std::string_view form) {
  char* const data = reinterpret_cast<char*>(text.data());
  const std::size_t size = text.size();
  auto find = [&](std::size_t from) -> std::size_t {
    const void* hit = ::memmem(data + from, size - from, form.data(), form.size());
    return hit == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
  };
  std::size_t at = find(0);
  if (at == size) return;

  if (form.size() >= kMarker.size()) {
    std::size_t read = at;
    std::size_t write = at;
    while (at < size) {
      std::memmove(data + write, data + read, at - read);
      write += at - read;
      std::memcpy(data + write, kMarker.data(), kMarker.size());
      write += kMarker.size();
      read = at + form.size();
      at = find(read);
    }
    std::memmove(data + write, data + read, size - read);
    text.resize(write + size - read);
    return;
  }

  const std::string_view haystack(data, size);
  SecretText out = SecretText::with_capacity(size + kMarker.size());
  std::size_t from = 0;
  while (at < size) {
    out.append(haystack.substr(from, at - from));
    out.append(kMarker);
    from = at + form.size();
    at = find(from);
  }
  out.append(haystack.substr(from));
  text = std::move(out);
}

void replace_forms(SecretText& text, const std::vector<SecretText>& forms) {
  for (const SecretText& form : forms) replace_all(text, form.view());
}

// Removes, in place, U+0000-U+001F except tab and line feed, U+007F and U+0080-U+009F. The C1
// controls are the two-byte sequences C2 80 to C2 9F; in UTF-8 a C2 byte always starts a
// character. Returns true when anything was removed.
bool strip_controls(SecretText& text) {
  std::uint8_t* const data = text.data();
  const std::size_t size = text.size();
  std::size_t write = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t byte = data[i];
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) continue;
    if (byte == 0xC2 && i + 1 < size && data[i + 1] >= 0x80 && data[i + 1] <= 0x9F) {
      ++i;
      continue;
    }
    data[write++] = byte;
  }
  if (write == size) return false;
  text.resize(write);
  return true;
}

// Length of the valid UTF-8 prefix of one character starting at `i` (lead byte not ASCII):
// the whole character when it is complete and valid, else the maximal invalid subpart
// (at least 1), flagged by `valid`.
std::size_t sequence_length(std::span<const std::uint8_t> bytes, std::size_t i, bool& valid) {
  const std::uint8_t lead = bytes[i];
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  }
  valid = false;
  if (need == 0) return 1;
  std::size_t length = 1;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= bytes.size()) return length;
    const std::uint8_t byte = bytes[i + k];
    const bool fits = k == 1 ? (byte >= low && byte <= high) : continuation(byte);
    if (!fits) return length;
    ++length;
  }
  valid = true;
  return length;
}

}  // namespace

SecretText decode_utf8(std::span<const std::uint8_t> bytes) {
  SecretText out = SecretText::with_capacity(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are copied whole.
    std::size_t end = i;
    while (end < bytes.size() && bytes[end] < 0x80) ++end;
    out.append(bytes.data() + i, end - i);
    i = end;
    if (i == bytes.size()) break;
    bool valid = false;
    const std::size_t length = sequence_length(bytes, i, valid);
    if (valid) {
      out.append(bytes.data() + i, length);
    } else {
      append_replacement(out);
    }
    i += length;
  }
  return out;
}

std::string redact(SecretText text, const SecretEnv& secrets) {
  const std::vector<SecretText> forms = forms_of(secrets);
  replace_forms(text, forms);
  // A secret printed with a control character inside it ("SEC\rRET") only comes together once
  // the control characters are gone, so the cleaned text is searched once more. Text without
  // control characters is left exactly as the first search made it.
  if (strip_controls(text)) replace_forms(text, forms);
  // What leaves here holds no recognised form of a secret and goes to the client as it is.
  return std::string(text.view());
}
