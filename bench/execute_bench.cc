// What execute adds to a child that exits at once, against a plain posix_spawn and waitpid of
// the same program.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cli/execute.h"

namespace {

constexpr const char* kProgram = "/bin/true";

// The baseline uses no file actions and an empty environment. Each child is reaped before the next
// spawn, and its status is not checked.
void BM_PlainSpawnAndWait(benchmark::State& state) {
  char* const argv[] = {const_cast<char*>(kProgram), nullptr};
  char* const envp[] = {nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, envp) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

// Calls execute with sixteen secrets in the environment and the scratch directory as workspace;
// any failure or nonzero exit stops the benchmark. The final rmdir removes scratch only if it is
// empty.
void BM_Execute(benchmark::State& state) {
  char scratch[] = "/tmp/mirvak-execute-bench-XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  Policy policy;
  policy.executable = kProgram;
  policy.workspace = scratch;
  policy.timeout_secs = 10;
  SecretEnv secrets;
  for (int i = 0; i < 16; ++i)
    secrets.emplace("SECRET_" + std::to_string(i),
                    SecretText::copy_of("value-" + std::to_string(i)));
  for (auto _ : state) {
    Result<Outcome> outcome = execute(policy, secrets, scratch);
    if (!outcome || outcome->exit_code != 0) {
      state.SkipWithError("execute failed");
      break;
    }
  }
  rmdir(scratch);
}

// Real time is measured, since the time is spent in the child process.
BENCHMARK(BM_PlainSpawnAndWait)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Execute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
