#!/usr/bin/env bash
# The main job, end to end on one machine: a control plane on 127.0.0.1, a device enrolled
# through the setup back end, a Cloudflare token sealed locally and stored as an envelope, a
# deployment capability for a small project, the broker, and one approved run whose output
# has the token redacted, with its audit record posted.
#
# This machine has no desktop, so the native guard's dialogs cannot be answered here; a
# stand-in guard script (below) approves every request and keeps the two device keys in
# files of the demo's temporary directory. On a desktop, Sentrel takes its place.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"

root=$PWD
mirvak=$root/build/dev/cli/mirvak
control_plane=$root/build/dev/control-plane/mirvak-control-plane
work=$(mktemp -d /tmp/mirvak-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

state=$work/state
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s' "$token" >"$work/admin.token"
chmod 600 "$work/admin.token"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
api=http://127.0.0.1:$port

echo "== control plane on $api"
"$control_plane" --listen "127.0.0.1:$port" --db "$work/cp.sqlite" --admin-token-file "$work/admin.token" \
  2>"$work/control-plane.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "$api/" && break
  sleep 0.1
done

echo "== stand-in guard"
mkdir -p "$work/guard-keys"
cat >"$work/guard" <<GUARD
#!/bin/sh
# Approves everything; keys live in files. Runs with an empty environment.
k='$work/guard-keys'
case "\$1" in
  approve) echo approved ;;
  ensure-key|init-key)
    if [ -e "\$k/\$2" ]; then echo exists; exit 0; fi
    /usr/bin/head -c 32 /dev/urandom >"\$k/\$2" && echo created ;;
  read-key) /bin/cat "\$k/\$2" ;;
  input-secret) /bin/cat "\$k/typed-secret" ;;
  *) exit 1 ;;
esac
GUARD
chmod 755 "$work/guard"

setup() { printf '%s' "$1" | "$mirvak" --state "$state" setup; }

echo "== enrol the device"
setup "{\"op\":\"enroll\",\"api\":\"$api\",\"adminToken\":\"$token\",\"deviceId\":\"demo-laptop\",\"guard\":\"$work/guard\"}"

echo "== store a Cloudflare token, sealed on this machine"
cf_token=cf-demo-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s' "$cf_token" >"$work/guard-keys/typed-secret"
setup "{\"op\":\"secret\",\"id\":\"cf-token\",\"adminToken\":\"$token\"}"
rm "$work/guard-keys/typed-secret"

echo "== a project and a deployment tool"
mkdir -p "$work/project" "$work/wrangler/bin"
printf 'name = "demo"\n' >"$work/project/wrangler.toml"
cat >"$work/wrangler/bin/wrangler.js" <<'JS'
// Stands in for Wrangler: shows what it was given, including the token, which the broker
// must redact.
console.log("wrangler " + process.argv.slice(2).join(" "));
console.log("token: " + process.env.CLOUDFLARE_API_TOKEN);
JS
node=$(readlink -f "$(command -v node)")
if [ "$(basename "$node")" != node ]; then
  mkdir -p "$work/node-bin" && cp "$node" "$work/node-bin/node" && node=$work/node-bin/node
fi

echo "== plan and save the deployment capability"
policy=$(setup "{\"op\":\"plan\",\"id\":\"deploy-demo\",\"workspace\":\"$work/project\",\"node\":\"$node\",\"wrangler\":\"$work/wrangler/bin/wrangler.js\",\"configFile\":\"$work/project/wrangler.toml\",\"secretId\":\"cf-token\"}")
echo "$policy"
setup "{\"op\":\"save\",\"adminToken\":\"$token\",\"policy\":$policy}"

echo "== the broker"
"$mirvak" --state "$state" broker &
pids+=($!)
sleep 1

cd "$work/project"
echo "== capabilities"
"$mirvak" --state "$state" capabilities
echo "== run deploy-demo"
output=$("$mirvak" --state "$state" run deploy-demo)
echo "$output"
if grep -qF "$cf_token" <<<"$output"; then
  echo "the token reached the output in the clear" >&2
  exit 1
fi
"$mirvak" --state "$state" audit-sync
echo "== done: the token was redacted and the audit record is in the control plane"
