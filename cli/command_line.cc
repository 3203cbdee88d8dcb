#include "cli/command_line.h"

#include <unistd.h>

#include "cli/setup.h"
#include "cli/state.h"
#include "common/digest.h"
#include "common/utf8.h"

const char usage_text[] =
    "Usage: mirvak --state /absolute/private/directory <init API DEVICE GUARD | broker | "
    "capabilities | run NAME | secret-add NAME | capability-add FILE | audit-sync | hash FILE>";

namespace {

struct Invocation {
  std::string state_dir;
  std::string command;
  std::vector<std::string> operands;
};

Result<Invocation> parse(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (!valid_utf8(arg)) return error("command-line arguments must be valid UTF-8");
  }
  if (args.size() < 3 || args[0] != "--state") return error(usage_text);
  if (!args[1].starts_with('/')) return error("state directory must be absolute");
  return Invocation{args[1], args[2], {args.begin() + 3, args.end()}};
}

Failure not_yet(const std::string& command) {
  return error("the " + command + " command is not available in this build yet");
}

}  // namespace

Result<int> entry(const std::vector<std::string>& args, std::ostream& out, std::ostream&) {
  const Invocation call = TRY(parse(args));
  const std::string& command = call.command;
  const std::size_t count = call.operands.size();

  if (command == "hash" && count == 1) {
    out << TRY(hash(call.operands[0])) << "\n";
    return 0;
  }
  if (command == "init" && count == 3) return not_yet(command);
  if (command == "setup" && count == 0) {
    out << compact(TRY(setup::entry(call.state_dir, STDIN_FILENO))) << "\n";
    return 0;
  }

  const Config loaded = TRY(config(call.state_dir));
  (void)loaded;
  const bool none = count == 0;
  const bool one = count == 1;
  if ((command == "broker" && none) || (command == "capabilities" && none) ||
      (command == "run" && one) || (command == "secret-add" && one) ||
      (command == "capability-add" && one) || (command == "audit-sync" && none)) {
    return not_yet(command);
  }
  return error("unknown command or unexpected arguments");
}
