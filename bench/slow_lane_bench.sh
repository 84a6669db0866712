#!/usr/bin/env bash
# Slow-lane figure: cheap checks are answered at once however many slow
# requests are in flight. With maxsessions + 16 requests that each run a
# 6-second program ("TEST-ExternalPrg" "/bin/sleep 6") under way, "TEST-FileExists"
# probes are sent evenly over 4 s from 1.5 s after the slow ones, each on its
# own connection (open loop: a probe that waits does not hold back the
# next). Prints the probes' median, p99 (nearest rank: with fewer than 100
# probes, the largest) and maximum latency and a verdict: every probe
# answered "200" and p99 within 20 ms. Exits non-zero when the verdict is FAIL.
#
#   bench/slow_lane_bench.sh [build-dir] [maxsessions] [probes]    (defaults: build, 64, 100)
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh"
build="$(cd "${1:-$root/build}" && pwd)"
sessions="${2:-64}"
probes="${3:-100}"
((probes >= 20)) || { echo "at least 20 probes" >&2; exit 2; }
slow=$((sessions + 16))
((slow <= 256)) || { echo "maxsessions + 16 must be at most 256 (one load-generator thread each)" >&2; exit 2; }
target_us=20000
bench_start slow-lane-bench

port="$(free_port)"
password="slow-lane-password"
echo "exists" > "$work/probe-file"
write_agent_cfg "$work/jex.cfg" "$build/jex" "$port" "$password" \
  "timeout=30000" "tmpdir=$work" "pidfile=$work/jex.pid" "fileexists=1" "external=1" \
  "maxsessions=$sessions"
start_daemon "$build/jex" "$work/jex.cfg" "$work/jex.pid"

probe=(-C TEST-FileExists -a "$work/probe-file" -a '' -a '' -a '' -a '' -a '' -a '')
# Warm up: the first request of a fresh agent pays for its start.
"$loadgen" jex -p "$port" -w "$password" "${probe[@]}" -c 1 -n 20 -e 200 > /dev/null

# The slow requests: one load-generator thread and connection each, all sent
# at once; a program's time-out of 20 s leaves it to end on its own.
"$loadgen" jex -p "$port" -w "$password" -C TEST-ExternalPrg -a "/bin/sleep 6" -a '' -a '' -a 20000 \
  -c "$slow" -n "$slow" -t 60 -e 200 > "$work/slow.out" &
slow_pid=$!
pids+=("$slow_pid")
sleep 1.5

gap="$(awk -v n="$probes" 'BEGIN {printf "%.3f", 4 / n}')"
probe_pids=()
for i in $(seq 1 "$probes"); do
  "$loadgen" jex -p "$port" -w "$password" "${probe[@]}" -1 -t 10 \
    > "$work/probe.$i.reply" 2> "$work/probe.$i.latency" &
  probe_pids+=($!)
  sleep "$gap"
done
for pid in "${probe_pids[@]}"; do wait "$pid" || true; done
wait "$slow_pid" || true

answered=0
: > "$work/latencies"
for i in $(seq 1 "$probes"); do
  if [[ "$(head -n 1 "$work/probe.$i.reply")" == 200 ]]; then
    answered=$((answered + 1))
    sed -n 's/^latency_us=\([0-9]*\).*/\1/p' "$work/probe.$i.latency" >> "$work/latencies"
  fi
done
p50="$(percentile 50 < "$work/latencies")"
p99="$(percentile 99 < "$work/latencies")"
max="$(sort -g "$work/latencies" | tail -1)"
slow_line="$(cat "$work/slow.out")"

echo "slow lane: $slow requests of \"/bin/sleep 6\" in flight (maxsessions $sessions)," \
  "$(echo "$slow_line" | field requests) answered, $(echo "$slow_line" | field errors) errors," \
  "last after $(echo "$slow_line" | field secs) s"
echo "probes sent meanwhile: $probes, answered 200: $answered;" \
  "latency p50 ${p50:-none} us, p99 ${p99:-none} us, max ${max:-none} us (target: p99 within $target_us us)"
if ((answered == probes)) && [[ -n "$p99" ]] && ((p99 <= target_us)); then
  echo "verdict: PASS"
else
  echo "verdict: FAIL"
  exit 1
fi
