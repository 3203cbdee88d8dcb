// Redaction of 512 KiB of output with 16 secrets (48 forms).
#include <benchmark/benchmark.h>

#include <cctype>
#include <string>

#include "cli/redact.h"
#include "common/base64.h"

namespace {

constexpr std::size_t kOutputSize = 512 * 1024;

SecretEnv sixteen_secrets() {
  SecretEnv secrets;
  for (int i = 0; i < 16; ++i) {
    // Lengths from 20 to 65 bytes, with characters that percent-encoding changes.
    std::string value = "tok/" + std::to_string(i) + "+key=";
    while (value.size() < static_cast<std::size_t>(20 + 3 * i))
      value += static_cast<char>('a' + value.size() % 26);
    secrets.emplace("SECRET_" + std::to_string(i), SecretText::copy_of(value));
  }
  return secrets;
}

std::string percent_encoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// Log-like lines, with one form of some secret every 64 lines; `line_end` is "\n" or "\r\n".
std::string output_with_secrets(const SecretEnv& secrets, std::string_view line_end) {
  std::string text;
  text.reserve(kOutputSize + 256);
  std::size_t line = 0;
  auto secret = secrets.begin();
  while (text.size() < kOutputSize) {
    text += "[build] step " + std::to_string(line) + ": compiled module_" +
            std::to_string(line % 97) + " in 12ms, 3 warnings, cache hit";
    if (line % 64 == 0) {
      const std::string value(secret->second.view());
      switch ((line / 64) % 3) {
        case 0:
          text += " token=" + value;
          break;
        case 1:
          text += " auth=" + base64_encode(value);
          break;
        default:
          text += " url=https://example.invalid/?k=" + percent_encoded(value);
          break;
      }
      if (++secret == secrets.end()) secret = secrets.begin();
    }
    text += line_end;
    ++line;
  }
  text.resize(kOutputSize);
  return text;
}

void run(benchmark::State& state, std::string_view line_end) {
  const SecretEnv secrets = sixteen_secrets();
  const std::string text = output_with_secrets(secrets, line_end);
  for (auto _ : state) {
    std::string cleaned = redact(SecretText::copy_of(text), secrets);
    benchmark::DoNotOptimize(cleaned.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Output without control characters: one search per form.
void BM_Redact512KiB(benchmark::State& state) {
  run(state, "\n");
}
// Carriage returns are removed, so every form is searched for a second time.
void BM_Redact512KiBWithCarriageReturns(benchmark::State& state) {
  run(state, "\r\n");
}

BENCHMARK(BM_Redact512KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redact512KiBWithCarriageReturns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
