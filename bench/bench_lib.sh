# Shared by the benchmark scripts (sourced, not run): a private work folder
# removed at exit together with the processes registered in `pids`, the
# project's load generator (bench/loadgen.cpp, built in the build folder),
# reference tools installed on demand, and free loopback ports.
#
#   source "$(dirname "$0")/bench_lib.sh"; build=...; bench_start NAME
# sets `root`, `work`, `loadgen` and an empty `pids` array; `build` must name
# the build folder before bench_start.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bench_cleanup() {
  # A negative entry names a process group.
  for pid in "${pids[@]}"; do kill -9 -- "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

bench_start() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/jex-$1.XXXXXX")"
  pids=()
  trap bench_cleanup EXIT
  # Brings the agent, the client and the load generator up to date.
  cmake --build "$build" --target jex jexget loadgen > "$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; echo "building in $build failed" >&2; exit 2; }
  loadgen="$build/bench/loadgen"
}

# Installs the Debian packages a reference needs when they are missing (as
# root, or through sudo); fails with the command to run otherwise.
bench_require_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0
  local as_root=()
  if [[ "$(id -u)" != 0 ]]; then
    command -v sudo > /dev/null 2>&1 ||
      { echo "missing packages: apt-get install ${missing[*]}" >&2; exit 2; }
    as_root=(sudo)
  fi
  echo "installing the references' packages: ${missing[*]}" >&2
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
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
