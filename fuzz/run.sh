#!/usr/bin/env bash
# Builds the libFuzzer harnesses with the fuzz preset (clang 16, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while from a few seed inputs.
#
#   fuzz/run.sh [SECONDS]      (default 30 per harness)
#
# A crash leaves its input in build/fuzz/findings/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

# Only fuzzing needs clang 16 (clang 14 cannot compile <expected>), so it is installed here
# rather than by the build's set-up.
dpkg-query -W -f='${Status}' clang-16 libclang-rt-16-dev 2>/dev/null | grep -c 'install ok installed' |
  grep -qx 2 || { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y clang-16 libclang-rt-16-dev; }
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=build/fuzz/corpus
findings=build/fuzz/findings
mkdir -p "$work"/{policy,envelope,base64,setup_input} "$findings"
printf '%s' '{"id":"deploy","deviceId":"laptop-1","workspace":"/w","executable":"/bin/true","executableSha256":"00","args":["-v"],"timeoutSecs":30,"pinnedFiles":{"/a":"11"},"secretEnv":{"TOKEN":"t"},"revision":null}' >"$work/policy/object.json"
printf '%s' '["deploy","laptop-1","/w","/bin/true","00",[],5,{},{}]' >"$work/policy/array.json"
printf '%s' '{"version":1,"secretId":"db","deviceId":"laptop-1","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAAAAAAAAAAAAAAAAAAAA==","wrapNonce":"AAAAAAAAAAAAAAAA","wrappedKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}' >"$work/envelope/object.json"
printf '%s' '[1,"db","laptop-1","AAAAAAAAAAAAAAAA","AAAAAAAAAAAAAAAAAAAAAA==","AAAAAAAAAAAAAAAA","AA=="]' >"$work/envelope/array.json"
printf '%s' '{"op":"plan","id":"deploy","workspace":"/w","node":"/n","wrangler":"/w.js","configFile":"/w/wrangler.toml","secretId":"cf","adminToken":null}' >"$work/setup_input/plan.json"
printf '%s' '["save",null,"0123456789abcdef0123456789abcdef",null,null,null,null,null,null,null,null,["deploy","laptop-1","/w","/bin/true","00",[],5,{},{}]]' >"$work/setup_input/array.json"
printf '%s' 'Zm9vYmE=' >"$work/base64/padded"
printf '%s' 'Zg==' >"$work/base64/two"

for harness in policy envelope base64 setup_input; do
  echo "== fuzz_$harness for ${seconds}s"
  log=build/fuzz/$harness.log
  if ! build/fuzz/fuzz/fuzz_$harness -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/$harness-" "$work/$harness" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz_$harness failed; the input is saved in $findings" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|DONE' "$log"
done
