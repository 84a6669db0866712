#!/usr/bin/env bash
# Fleet query figures: `jexget -f` against a simulated fleet on loopback, beside
# the project's load generator doing the same requests at the same
# concurrency, measured in one run in interleaved rounds (medians).
#
#   bench/fleet_bench.sh [build-dir] [rounds]
#   LOADGEN=/path/to/loadgen bench/fleet_bench.sh ...   (default: <build>/bench/loadgen)
#
# The fleet: one agent listening on every address answers for 10,000 hosts
# named by distinct addresses 127.1.x.y; 1,000 dead hosts (127.2.x.y on a port
# where nothing listens: refused at once); 100 silent hosts (127.3.0.z on a
# port whose listener accepts and never answers). Time-out 2 s, 256 in flight.
# The request is "TEST-FileExists" on an existing file.
#
# Prints three figures:
#   1. live: the 10,000 live hosts all answered, jexget's time / the load
#      generator's time for the same 10,000 requests (target <= 1.5);
#   2. fleet: the whole 11,100 (shuffled), (time - time-out) / the load
#      generator's time (target <= 1.5);
#   3. jexget's peak RSS over the fleet runs (target < 64 MiB) and the most
#      descriptors it held at once, sampled (target: in-flight bound + a few).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
rounds="${2:-3}"
loadgen="${LOADGEN:-$build/bench/loadgen}"
[[ -x "$loadgen" ]] || { echo "no load generator at $loadgen (set LOADGEN)" >&2; exit 1; }

in_flight=256
timeout_ms=2000
password="bench-password"

work="$(mktemp -d "${TMPDIR:-/tmp}/jex-fleet-bench.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
agent_port="$(free_port)"
dead_port="$(free_port)"
silent_port="$(free_port)"
echo "exists" > "$work/probe-file"
echo "$password" > "$work/password"
cat > "$work/jex.cfg" <<EOF
jexpath=$build/jex
host=
port=$agent_port
timeout=30000
password=$password
pidfile=$work/jex.pid
tmpdir=$work
fileexists=1
EOF

# The agent runs in a session of its own, as the daemon does (setsid runs in
# place here, so $! is the agent), quiet (-q); both clients run in this
# script's session against it, so they are measured alike.
setsid "$build/jex" -i -q "$work/jex.cfg" > "$work/agent.out" 2>&1 < /dev/null &
agent_pid="$!"
pids+=("$agent_pid")
for _ in $(seq 1 100); do grep -q "Listening" "$work/agent.out" 2>/dev/null && break; sleep 0.05; done

# The silent hosts' listeners, one on each of their addresses: they accept
# every connection and hold it without a word.
python3 - "$silent_port" > /dev/null 2>&1 <<'EOF' &
import selectors, socket, sys
port = int(sys.argv[1])
watch = selectors.DefaultSelector()
for z in range(1, 101):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((f"127.3.0.{z}", port))
    listener.listen(64)
    watch.register(listener, selectors.EVENT_READ)
held = []
while True:
    for key, _ in watch.select():
        held.append(key.fileobj.accept()[0])
EOF
pids+=("$!")

python3 - "$work" "$agent_port" "$dead_port" "$silent_port" <<'EOF'
import random, sys
work, live, dead, silent = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
hosts = [f"127.1.{i // 250}.{i % 250 + 1}:{live}" for i in range(10000)]
with open(f"{work}/live.txt", "w") as f:
    f.write("\n".join(hosts) + "\n")
hosts += [f"127.2.{i // 250}.{i % 250 + 1}:{dead}" for i in range(1000)]
hosts += [f"127.3.0.{i + 1}:{silent}" for i in range(100)]
random.Random(19).shuffle(hosts)
with open(f"{work}/fleet.txt", "w") as f:
    f.write("# simulated fleet\n" + "\n".join(hosts) + "\n")
EOF
sleep 0.3

params=("$work/probe-file" '' '' '' '' '' '')
loadgen_args=()
for p in "${params[@]}"; do loadgen_args+=(-a "$p"); done

# Runs a command, prints "seconds peak_rss_kib max_descriptors cpu_seconds"
# (descriptors sampled every 2 ms when asked, else 0); the command's output
# goes to $2.
measure() {
  python3 - "$@" <<'EOF'
import os, resource, subprocess, sys, threading, time
sample, out, cmd = sys.argv[1] == "1", sys.argv[2], sys.argv[3:]
with open(out, "wb") as sink:
    start = time.monotonic()
    child = subprocess.Popen(cmd, stdout=sink, stderr=subprocess.DEVNULL)
    most = [0]
    def watch():
        while child.poll() is None:
            try:
                most[0] = max(most[0], len(os.listdir(f"/proc/{child.pid}/fd")))
            except OSError:
                pass
            time.sleep(0.002)
    watcher = threading.Thread(target=watch)
    if sample:
        watcher.start()
    child.wait()
    seconds = time.monotonic() - start
    if sample:
        watcher.join()
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{seconds:.4f} {usage.ru_maxrss} {most[0]} {usage.ru_utime + usage.ru_stime:.3f}")
EOF
}
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

jexget=("$build/jexget" -W "$work/password" -n "$in_flight" -t "$timeout_ms")
loadgen_s="" live_s="" fleet_s="" loadgen_cpu="" live_cpu="" rss_max=0 fd_max=0
for round in $(seq 1 "$rounds"); do
  line="$("$loadgen" jex -p "$agent_port" -w "$password" -C TEST-FileExists "${loadgen_args[@]}" \
          -c "$in_flight" -n 10000 -d 600 -t 2 -e 200)"
  errors="$(echo "$line" | field errors)"
  [[ "$errors" == 0 ]] || echo "round $round: load generator errors: $line" >&2
  loadgen_s+="$(echo "$line" | field secs) "
  loadgen_cpu+="$(echo "$line" | field client_cpu_s) "

  read -r secs rss _ cpu < <(measure 0 "$work/live.out" "${jexget[@]}" -f "$work/live.txt" \
                               TEST-FileExists "${params[@]}")
  live_cpu+="$cpu "
  answered="$(grep -c ': 200$' "$work/live.out" || true)"
  [[ "$answered" == 10000 ]] || echo "round $round: $answered of 10000 live hosts answered" >&2
  live_s+="$secs "
  (( rss > rss_max )) && rss_max=$rss

  read -r secs rss _ < <(measure 0 "$work/fleet.out" "${jexget[@]}" -f "$work/fleet.txt" \
                           TEST-FileExists "${params[@]}")
  answered="$(grep -c ': 200$' "$work/fleet.out" || true)"
  [[ "$answered" == 10000 ]] || echo "round $round: $answered of 10000 live fleet hosts answered" >&2
  fleet_s+="$secs "
  (( rss > rss_max )) && rss_max=$rss
done
# Descriptors are sampled in a run of their own, so that sampling costs no
# timed run anything.
read -r _ rss fd_max _ < <(measure 1 "$work/fleet.out" "${jexget[@]}" -f "$work/fleet.txt" \
                           TEST-FileExists "${params[@]}")
(( rss > rss_max )) && rss_max=$rss
no_reply="$(grep -c ': no reply: ' "$work/fleet.out" || true)"

L="$(echo $loadgen_s | tr ' ' '\n' | median)"
J="$(echo $live_s | tr ' ' '\n' | median)"
LC="$(echo $loadgen_cpu | tr ' ' '\n' | median)"
JC="$(echo $live_cpu | tr ' ' '\n' | median)"
F="$(echo $fleet_s | tr ' ' '\n' | median)"
awk -v l="$L" -v j="$J" -v f="$F" -v lc="$LC" -v jc="$JC" -v t="$timeout_ms" -v rss="$rss_max" -v fds="$fd_max" \
    -v n="$in_flight" -v r="$rounds" -v nr="$no_reply" 'BEGIN {
  printf "fleet bench: medians of %d interleaved rounds, %d in flight, time-out %.1f s\n", r, n, t / 1000
  printf "load generator, 10,000 requests: %.3f s\n", l
  printf "1. live 10,000 hosts:   jexget %.3f s = %.2f x load generator (target <= 1.5)\n", j, j / l
  printf "2. fleet of 11,100:     jexget %.3f s = time-out + %.2f x load generator (target <= 1.5); %d no reply\n", f, (f - t / 1000) / l, nr
  printf "   client CPU for the 10,000: jexget %.3f s, load generator %.3f s (%.2f x)\n", jc, lc, jc / lc
  printf "3. jexget peak RSS %.1f MiB (target < 64); most descriptors %d = in flight + %d\n", rss / 1024, fds, fds - n
}'
