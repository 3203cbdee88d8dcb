#!/usr/bin/env bash
# Load on the reference control plane: GET of one capability with a valid device session,
# 16 connections, on SQLite. Prints requests per second and the 99th-percentile latency.
#
#   bench/control_plane_bench.sh [path/to/mirvak-control-plane] [seconds]
#
# Target on a 2-core machine: at least 5,000 requests/s with p99 under 20 ms.
set -euo pipefail

server=${1:-build/dev/control-plane/mirvak-control-plane}
seconds=${2:-10}
work=$(mktemp -d /tmp/mirvak-cp-bench-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/admin.token"
"$server" --listen 127.0.0.1:0 --db "$work/cp.sqlite" --admin-token-file "$work/admin.token" \
  > "$work/server.out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/server.out" && break
  sleep 0.05
done
origin=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$origin" ] || { cat "$work/server.out" >&2; exit 1; }

# Enrol a device, store its secret and capability, and open a session the way a device
# does: challenge, Ed25519 signature, token.
session=$(ORIGIN="$origin" ADMIN_TOKEN=$(cat "$work/admin.token") python3 - <<'PY'
import base64, json, os, urllib.request
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

origin, admin = os.environ["ORIGIN"], os.environ["ADMIN_TOKEN"]

def post(path, body, token=None):
    request = urllib.request.Request(origin + path, data=json.dumps(body).encode(), method="POST")
    request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(request) as answer:
        return json.load(answer)

key = Ed25519PrivateKey.generate()
public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
post("/v1/admin/devices", {"id": "bench-mac", "publicKey": base64.b64encode(public).decode()}, admin)
envelope = {"version": 1, "secretId": "api-token", "deviceId": "bench-mac",
            "nonce": "AAECAwQFBgcICQoL", "ciphertext": base64.b64encode(b"x" * 40).decode(),
            "wrapNonce": "CwoJCAcGBQQDAgEA", "wrappedKey": base64.b64encode(b"k" * 48).decode()}
post("/v1/admin/secrets", {"id": "api-token", "deviceId": "bench-mac", "envelope": envelope}, admin)
post("/v1/admin/capabilities", {
    "id": "deploy", "deviceId": "bench-mac", "workspace": "/srv/site",
    "executable": "/usr/bin/node", "executableSha256": "a" * 64,
    "args": ["/srv/site/deploy.js"], "timeoutSecs": 120,
    "pinnedFiles": {"/srv/site/deploy.js": "b" * 64}, "secretEnv": {"API_TOKEN": "api-token"}}, admin)
challenge = post("/v1/challenges", {"deviceId": "bench-mac"})
signature = base64.b64encode(key.sign(challenge["message"].encode())).decode()
print(post("/v1/sessions", {"id": challenge["id"], "signature": signature})["token"])
PY
)

result=$(wrk -t2 -c16 -d"${seconds}s" --latency -H "Authorization: Bearer $session" \
  "$origin/v1/capabilities/deploy")
echo "$result" >&2
rps=$(echo "$result" | awk '/^Requests\/sec:/ {print $2}')
p99=$(echo "$result" | awk '$1 == "99%" {print $2}')
non2xx=$(echo "$result" | awk '/Non-2xx/ {print $NF}')
[ -z "$non2xx" ] || { echo "refused answers during the run: $non2xx" >&2; exit 1; }
echo "control plane GET capability, 16 connections: ${rps} requests/s, p99 ${p99}"
