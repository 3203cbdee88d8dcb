/*
 * Runs one guard operation per process. dispatch checks the argument count and sends the operation
 * name to the dialog, approval or key functions, then hands their Result to emit. emit writes a
 * status line through buffered stdout, or raw bytes straight to the descriptor. Any failure goes
 * to die, which writes one line on stderr and exits at once with status 1, so no caller ever sees
 * an error value.
 */
#include "guard/guard.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "guard/approval.h"
#include "guard/keys.h"

namespace {

// Loops because write may take only part of the data. An interrupted call is retried; any other
// error, or a write of zero bytes, ends the loop without reporting.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// Returns 0 only on success; a failed Result reaches die, which does not return.
int emit(Result<Output> result) {
  if (!result) die(result.error().message);
  if (result->kind == OutputKind::line) {
    // Status lines go through the buffered stream, flushed when the process exits.
    std::fwrite(result->bytes.data(), 1, result->bytes.size(), stdout);
  } else {
    // Raw results skip stdio, so secret bytes are not copied into the stream's buffer.
    writeAll(STDOUT_FILENO, result->bytes.view());
  }
  return 0;
}

}  // namespace

Output statusLine(std::string_view text) {
  Output output;
  output.kind = OutputKind::line;
  output.bytes = SecretBytes::copy_of(text);
  output.bytes.push_back('\n');
  return output;
}

Output rawResult(SecretBytes bytes) {
  Output output;
  output.kind = OutputKind::raw;
  output.bytes = std::move(bytes);
  return output;
}

void die(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
  // _exit: other threads (a dialog, an authentication worker) may still be running, and
  // nothing they hold may be torn down under them.
  ::_exit(1);
}

// Only the listed ASCII ranges pass, so spaces, slashes, quotes and non-ASCII bytes are rejected.
// For example, "dev-sign" passes and "dev sign" fails at the space.
bool isValidItemName(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (char c : name) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// args[1] chooses the operation and args[2] is its item name or text. Only init-key and ensure-key
// check the name here; read-key, approve and the dialogs pass it on as it is. Any other operation
// ends in die.
int dispatch(std::span<const char* const> args) {
  if (args.size() != 3) die("Expected init-key/read-key/approve/self-test and item or reason");
  const std::string_view action = args[1];
  const std::string_view name = args[2];

  if (action == "self-test") return emit(selfTest(name));
  if (action == "input-secret") return emit(inputSecret(name));
  if (action == "choose-directory") return emit(chooseItem(name, ChooserKind::directory));
  if (action == "choose-file") return emit(chooseItem(name, ChooserKind::file));
  if (action != "init-key" && action != "ensure-key") {
    if (action == "read-key") return emit(readKey(name));
    if (action == "approve") return emit(approve(name));
    die("Unknown operation");
  }
  if (!isValidItemName(name)) die("Invalid item name");
  return emit(createKey(name, action == "init-key" ? CreateMode::init : CreateMode::ensure));
}
