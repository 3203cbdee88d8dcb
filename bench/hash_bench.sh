#!/usr/bin/env bash
# Throughput and peak memory of `mirvak hash` against `openssl dgst -sha256` on the same
# 1 GiB file, measured side by side in one run. Not a test: it reports figures and whether
# the targets (at least 0.9 of openssl's throughput, peak RSS under 16 MiB) were met.
#
#   bench/hash_bench.sh [path/to/mirvak]     (default build/dev/cli/mirvak)
#
# HASH_BENCH_MIB sets the file size (default 1024), HASH_BENCH_RUNS the timed runs (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."

mirvak=$(realpath "${1:-build/dev/cli/mirvak}")
size_mib=${HASH_BENCH_MIB:-1024}
runs=${HASH_BENCH_RUNS:-10}
for tool in hyperfine openssl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "hash_bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$mirvak" ] || { echo "hash_bench: no mirvak at $mirvak (build it first)" >&2; exit 1; }

work=$(mktemp -d /tmp/mirvak-hash-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
file=$work/data
# Random bytes, so nothing about the content can make either side faster.
head -c $((size_mib * 1048576)) /dev/urandom >"$file"

hash_cmd=("$mirvak" --state "$work/state" hash "$file")
openssl_cmd=(openssl dgst -sha256 -r "$file")

ours=$("${hash_cmd[@]}")
theirs=$("${openssl_cmd[@]}" | cut -d' ' -f1)
if [ "$ours" != "$theirs" ]; then
  echo "hash_bench: digests differ: mirvak $ours, openssl $theirs" >&2
  exit 1
fi

# Both read the file from the page cache after the warm-up runs.
hyperfine --style basic --warmup 2 --runs "$runs" --export-json "$work/times.json" \
  -n "mirvak hash" "${hash_cmd[*]}" -n "openssl dgst -sha256" "${openssl_cmd[*]}"

peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
ours_kib=$(peak_kib "${hash_cmd[@]}")
theirs_kib=$(peak_kib "${openssl_cmd[@]}")

python3 - "$work/times.json" "$size_mib" "$ours_kib" "$theirs_kib" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
size_mib, ours_kib, theirs_kib = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ours, theirs = (r["median"] for r in results)
# On a shared machine the wall clock also counts time spent waiting for a core; the CPU
# time each side used is the steadier measure of the same work.
ours_cpu, theirs_cpu = (r["user"] + r["system"] for r in results)
wall_ratio, cpu_ratio = theirs / ours, theirs_cpu / ours_cpu
print()
print(f"file size            {size_mib} MiB")
for name, wall, cpu, kib in (("mirvak hash", ours, ours_cpu, ours_kib),
                             ("openssl dgst -sha256", theirs, theirs_cpu, theirs_kib)):
    print(f"{name:20} {size_mib / wall:7.0f} MiB/s wall (median {wall:.3f} s), "
          f"{size_mib / cpu:7.0f} MiB/s of CPU time (mean {cpu:.3f} s), peak RSS {kib / 1024:.1f} MiB")
verdict = lambda ok: "met" if ok else "MISSED"
print(f"throughput ratio     {wall_ratio:.3f} wall, {cpu_ratio:.3f} CPU time  (target >= 0.9: {verdict(min(wall_ratio, cpu_ratio) >= 0.9)})")
print(f"peak memory          {ours_kib / 1024:.1f} MiB  (target < 16 MiB: {verdict(ours_kib < 16 * 1024)})")
PY
