# Shared by the benchmark scripts (sourced, not run): a private work folder
# removed at exit together with the processes registered in `pids`, the
# independent load generator of ../shared/bench built into it, and free
# loopback ports.
#
#   source "$(dirname "$0")/bench_lib.sh"; bench_start NAME
# sets `root`, `work`, `loadgen` and an empty `pids` array.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bench_cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

bench_start() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/jex-$1.XXXXXX")"
  pids=()
  trap bench_cleanup EXIT
  gcc -O2 -pthread -o "$work/loadgen" "$root/../shared/bench/loadgen.c" -lnettle
  loadgen="$work/loadgen"
}

# A loopback TCP port that nothing listens on at the moment of the call.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Process CPU time (user + system) in clock ticks, summed over the pids given.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$total"
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# The value of name=value in a load generator's result line on stdin.
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }
# The median of the numbers on stdin, one a line.
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
# The nearest-rank percentile (0-100) of the numbers on stdin: with 25
# numbers, p99 is the largest.
percentile() {
  sort -g | awk -v p="$1" '{v[NR]=$1} END {r = int(NR * p / 100); if (r < NR * p / 100) r++; if (r < 1) r = 1; print v[r]}'
}

# Writes an agent configuration listening on 127.0.0.1:
#   write_agent_cfg FILE AGENT-BINARY PORT PASSWORD [key=value ...]
write_agent_cfg() {
  local file="$1" binary="$2" port="$3" password="$4"
  shift 4
  {
    echo "jexpath=$binary"
    echo "host=127.0.0.1"
    echo "port=$port"
    echo "password=$password"
    printf '%s\n' "$@"
  } > "$file"
}

# Starts an agent as installed (daemon mode, its own session) and sets
# `agent_pid` from its pid file:  start_daemon AGENT-BINARY CFG PIDFILE
start_daemon() {
  "$1" -d "$2" > "$(dirname "$2")/agent.out" 2>&1
  local _
  for _ in $(seq 1 200); do [[ -s "$3" ]] && break; sleep 0.05; done
  agent_pid="$(tr -dc '0-9' < "$3")"
  [[ -n "$agent_pid" ]] || { echo "the agent did not start: $(cat "$(dirname "$2")/agent.out")" >&2; return 1; }
  pids+=("$agent_pid")
}

# Starts an agent in the foreground in this shell's session, the console's
# routine lines left out, and waits until it listens; sets `agent_pid`:
#   start_foreground AGENT-BINARY CFG CONSOLE-FILE
start_foreground() {
  "$1" -i -q "$2" > "$3" 2>&1 < /dev/null &
  agent_pid=$!
  pids+=("$agent_pid")
  local _
  for _ in $(seq 1 200); do grep -q "Listening..." "$3" && return 0; sleep 0.05; done
  echo "the agent $1 did not start: $(cat "$3")" >&2
  return 1
}
