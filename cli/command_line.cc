/*
 * Parses the arguments that follow the program name, dispatches to the chosen command, and writes
 * results to out and status text to err. hash, init and setup are matched before the configuration
 * is read, so they work on a state directory that does not exist. Every other command is matched
 * only after the configuration loads, so a configuration failure wins over "unknown command or
 * unexpected arguments". run asks the broker through rpc and maps the outcome to exit status 0 or
 * 1.
 */
#include "cli/command_line.h"

#include <unistd.h>

#include "cli/admin_commands.h"
#include "cli/audit.h"
#include "cli/broker.h"
#include "cli/enroll.h"
#include "cli/files.h"
#include "cli/setup.h"
#include "cli/state.h"
#include "cli/wire.h"
#include "common/digest.h"
#include "common/utf8.h"

// A test expects exactly 173 characters.
const char usage_text[] =
    "Usage: mirvak --state /absolute/private/directory <init API DEVICE GUARD | broker | "
    "capabilities | run NAME | secret-add NAME | capability-add FILE | audit-sync | hash FILE>";

namespace {

struct Invocation {
  std::string state_dir;
  std::string command;
  std::vector<std::string> operands;
};

// All arguments are checked for UTF-8 before the grammar, so a bad byte gives the UTF-8 message
// even when the arguments are also out of order.
Result<Invocation> parse(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (!valid_utf8(arg)) return error("command-line arguments must be valid UTF-8");
  }
  // "--state" must come first, and fewer than three arguments (no command) gives the usage text.
  if (args.size() < 3 || args[0] != "--state") return error(usage_text);
  if (!args[1].starts_with('/')) return error("state directory must be absolute");
  // The operands are everything after the command, and there may be none.
  return Invocation{args[1], args[2], {args.begin() + 3, args.end()}};
}

// The client side of "run": the child's output byte for byte, then the status line; a run
// that did not complete exits with 1 but is not a failure of its own.
Result<int> run_client(const Invocation& call, std::ostream& out, std::ostream& err) {
  // The workspace sent to the broker is the client process's current directory.
  const std::string workspace = TRY(current_directory());
  const Json request = {{"capability", call.operands[0]}, {"op", "run"}, {"workspace", workspace}};
  const Json result = TRY(rpc(call.state_dir, request));
  // A missing member, or a result that is not an object, prints as null, and anything else prints
  // as compact JSON. For example, the line can read status="completed" exit=0 auditSynced=true.
  const auto text_of = [&](const char* name) {
    if (!result.is_object() || !result.contains(name)) return std::string("null");
    return compact(result[name]);
  };
  // The output is written with write and flushed before the status line goes to err, so its bytes
  // reach out unchanged and first.
  if (result.is_object() && result.contains("output") && result["output"].is_string()) {
    const std::string& output = result["output"].get_ref<const std::string&>();
    out.write(output.data(), static_cast<std::streamsize>(output.size()));
    out.flush();
  }
  err << "status=" << text_of("status") << " exit=" << text_of("exitCode")
      << " auditSynced=" << text_of("auditSynced") << "\n";
  // Any result other than a status exactly equal to "completed" gives 1.
  const bool completed =
      result.is_object() && result.contains("status") && result["status"] == Json("completed");
  return completed ? 0 : 1;
}

}  // namespace

Result<int> entry(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Invocation call = TRY(parse(args));
  const std::string& command = call.command;
  const std::size_t count = call.operands.size();

  if (command == "hash" && count == 1) {
    out << TRY(hash(call.operands[0])) << "\n";
    return 0;
  }
  if (command == "init" && count == 3) {
    TRY(enroll(call.state_dir, call.operands[0], call.operands[1], call.operands[2], out));
    return 0;
  }
  if (command == "setup" && count == 0) {
    out << compact(TRY(setup::entry(call.state_dir, STDIN_FILENO))) << "\n";
    return 0;
  }

  // Every command matched below needs the loaded configuration, and a load failure ends the call
  // here.
  const Config loaded = TRY(config(call.state_dir));
  const bool none = count == 0;
  const bool one = count == 1;
  if (command == "broker" && none) {
    TRY(broker(call.state_dir, loaded, err));
    return 0;
  }
  if (command == "capabilities" && none) {
    const Json listing = TRY(rpc(call.state_dir, Json{{"op", "capabilities"}}));
    out << pretty(listing) << "\n";
    return 0;
  }
  // run_client reads operands[0], which one guarantees exists.
  if (command == "run" && one) return run_client(call, out, err);
  if (command == "audit-sync" && none) {
    TRY(audit_sync(call.state_dir, loaded, out));
    return 0;
  }
  if (command == "secret-add" && one) {
    TRY(secret_add(loaded, call.operands[0], out));
    return 0;
  }
  if (command == "capability-add" && one) {
    TRY(capability_add(loaded, call.operands[0], out));
    return 0;
  }
  return error("unknown command or unexpected arguments");
}
