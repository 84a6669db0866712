#!/usr/bin/env bash
# A/B of two agent executables on the cheap check ("TEST-FileExists" on an
# existing file, closed loop), measured side by side in one run: each round
# measures every server in turn (the order rotates from round to round), and
# every figure is the median over the rounds. Servers:
#   A      the reference executable (for instance today's main)
#   B      the executable under test
#   A'     a second process of A: the A/A spread shows what two copies of one
#          executable differ by on this machine; a B/A inside it is no change
#   zabbix the Zabbix agent 6.0 ("zabbix_agentd", passive check
#          vfs.file.exists[/etc/hostname]) when it is installed and the load
#          generator speaks its protocol; run by hand on loopback, never as a
#          service
#   serve  the load generator's do-nothing server: the floor of a request's
#          cost on this machine
# Figures: requests/s and the server's CPU time per request (user + system of
# all its processes over the run, /proc/PID/stat) at 1 and 16 clients, in two
# regimes: (a) every process in this script's session (the agents run in the
# foreground, "-i -q", since a daemon starts a session of its own); (b) the
# servers pinned to core 0 and the load generator to core 1, as when the
# monitoring server is remote. Then the idle figures of A and B: 1,000 idle
# connections held 10 s with a probe each second (every probe answered, p99
# within 5 ms), and 10,000 held 12 s (probes answered, RSS under 64 MiB).
#
#   bench/ab_bench.sh A-agent B-agent [rounds] [seconds-per-run]    (defaults: 5 rounds, 5 s)
#
# An agent is given as its executable or as a build directory holding "jex".
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh"
agent_path() {
  if [[ -d "$1" ]]; then echo "$(cd "$1" && pwd)/jex"; else echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; fi
}
(($# >= 2)) || { sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2; }
agent_a="$(agent_path "$1")"
agent_b="$(agent_path "$2")"
rounds="${3:-5}"
secs="${4:-5}"
[[ -x "$agent_a" && -x "$agent_b" ]] || { echo "no agent executable at $agent_a or $agent_b" >&2; exit 2; }
# The load generator comes from this checkout's build folder.
build="$(cd "${JEX_BENCH_BUILD:-$root/build}" && pwd)"
bench_start ab-bench

password="ab-password"
zabbix_key='vfs.file.exists[/etc/hostname]'
cores="$(nproc)"
all_cores="0-$((cores - 1))"
regimes=(a)
((cores >= 2)) && regimes+=(b)
probe=(-C TEST-FileExists -a /etc/hostname -a '' -a '' -a '' -a '' -a '' -a '')

declare -A port pid_of
start_agent_slot() {  # slot executable
  local dir="$work/$1"
  mkdir -p "$dir"
  port[$1]="$(free_port)"
  write_agent_cfg "$dir/jex.cfg" "$2" "${port[$1]}" "$password" \
    "timeout=30000" "tmpdir=$dir" "fileexists=1"
  start_foreground "$2" "$dir/jex.cfg" "$dir/console.txt"
  pid_of[$1]="$agent_pid"
}
start_agent_slot A "$agent_a"
start_agent_slot B "$agent_b"
start_agent_slot A2 "$agent_a"
slots=(A B A2)

# The Zabbix agent: its own configuration, in the foreground, stopped by pid.
zabbix_pid=""
if command -v zabbix_agentd > /dev/null; then
  # The Zabbix agent takes ports up to 32767 only.
  port[zabbix]="$(python3 -c '
import random, socket
for _ in range(200):
    port, s = random.randint(10000, 32767), socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass
    finally:
        s.close()')"
  cat > "$work/zabbix_agentd.conf" <<EOF
ListenIP=127.0.0.1
ListenPort=${port[zabbix]}
Server=127.0.0.1
Hostname=ab-bench
LogType=file
LogFile=$work/zabbix_agentd.log
PidFile=$work/zabbix_agentd.pid
AllowRoot=1
EOF
  zabbix_agentd -f -c "$work/zabbix_agentd.conf" > /dev/null 2>&1 < /dev/null &
  zabbix_pid=$!
  pids+=("$zabbix_pid")
  for _ in $(seq 1 100); do
    [[ "$("$loadgen" zabbix -p "${port[zabbix]}" -k "$zabbix_key" -1 -q 2> /dev/null)" == 1 ]] && break
    sleep 0.1
  done
  if [[ "$("$loadgen" zabbix -p "${port[zabbix]}" -k "$zabbix_key" -1 -q 2> /dev/null)" == 1 ]]; then
    pids+=($(ps -o pid= --ppid "$zabbix_pid"))
    slots+=(zabbix)
  else
    echo "zabbix_agentd does not answer here: left out" >&2
  fi
else
  echo "zabbix_agentd not installed: left out" >&2
fi
stop_zabbix() {
  [[ -n "$zabbix_pid" ]] || return 0
  kill -TERM "$zabbix_pid" 2> /dev/null || true
  wait "$zabbix_pid" 2> /dev/null || true
  zabbix_pid=""
}

# The do-nothing server lives at most 600 s: one per round.
port[serve]="$(free_port)"
serve_pid=""
start_serve() {
  [[ -n "$serve_pid" ]] && { kill "$serve_pid" 2> /dev/null || true; wait "$serve_pid" 2> /dev/null || true; }
  "$loadgen" serve -p "${port[serve]}" -c 4 -d 600 > /dev/null 2>&1 < /dev/null &
  serve_pid=$!
  pids+=("$serve_pid")
  pid_of[serve]="$serve_pid"
  sleep 0.2
}
slots+=(serve)

# Every process of a server (the Zabbix agent forks its workers).
server_pids() {
  if [[ "$1" == zabbix ]]; then
    echo "$zabbix_pid" $(ps -o pid= --ppid "$zabbix_pid")
  else
    echo "${pid_of[$1]}"
  fi
}
all_server_pids() {
  local slot
  for slot in "${slots[@]}"; do server_pids "$slot"; done
}
# Regime a: every process may run anywhere; b: servers on core 0.
place_servers() {
  local cpus="$all_cores" pid
  [[ "$1" == b ]] && cpus=0
  for pid in $(all_server_pids); do taskset -a -p -c "$cpus" "$pid" > /dev/null; done
}
ticks_per_s="$(getconf CLK_TCK)"
declare -A rps us
run_load() {  # regime slot clients [seconds]
  local pin=() line duration="${4:-$secs}"
  [[ "$1" == b ]] && pin=(taskset -c 1)
  case "$2" in
    zabbix) line="$("${pin[@]}" "$loadgen" zabbix -p "${port[zabbix]}" -k "$zabbix_key" -c "$3" -d "$duration" -e 1)" ;;
    serve) line="$("${pin[@]}" "$loadgen" plain -p "${port[serve]}" -k x -c "$3" -d "$duration" -e 1)" ;;
    *) line="$("${pin[@]}" "$loadgen" jex -p "${port[$2]}" -w "$password" "${probe[@]}" -c "$3" -d "$duration" -e 200)" ;;
  esac
  echo "$line"
}
measure() {  # regime slot clients
  local server before after line requests errors
  server="$(server_pids "$2")"
  before="$(cpu_ticks $server)"
  line="$(run_load "$@")"
  after="$(cpu_ticks $server)"
  requests="$(echo "$line" | field requests)"
  errors="$(echo "$line" | field errors)"
  [[ "$errors" == 0 ]] || echo "regime $1, $2, $3 clients: $errors errors: $line" >&2
  rps[$1,$3,$2]+="$(echo "$line" | field rps) "
  us[$1,$3,$2]+="$(awk -v t=$((after - before)) -v hz="$ticks_per_s" -v n="$requests" \
    'BEGIN {printf "%.2f", (n > 0) ? t / hz / n * 1e6 : 0}') "
}

# Warm every server up once.
start_serve
for slot in "${slots[@]}"; do run_load a "$slot" 16 1 > /dev/null; done

echo "A  = $agent_a"
echo "B  = $agent_b"
echo "A' = a second process of A; $rounds interleaved rounds of ${secs} s per run, $cores cores"
for round in $(seq 1 "$rounds"); do
  ((round == 1)) || start_serve
  # The order of the servers rotates, so that none always runs first.
  order=("${slots[@]:$(((round - 1) % ${#slots[@]}))}" "${slots[@]:0:$(((round - 1) % ${#slots[@]}))}")
  for regime in "${regimes[@]}"; do
    place_servers "$regime"
    for clients in 1 16; do
      for slot in "${order[@]}"; do measure "$regime" "$slot" "$clients"; done
    done
  done
  echo "round $round of $rounds done" >&2
done
place_servers a

# The per-round ratios of two servers' figures, one a line.
round_ratios() {  # figure-array-name key slot reference-slot
  local -n figures="$1"
  paste <(echo ${figures[$2,$3]} | tr ' ' '\n') <(echo ${figures[$2,$4]} | tr ' ' '\n') |
    awk '$2 > 0 {print $1 / $2}'
}
# "median [min-max]" of the per-round ratios.
ratio_summary() {
  round_ratios "$@" | sort -g | awk '{v[NR]=$1}
    END {printf "%.3f [%.3f-%.3f]", (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2, v[1], v[NR]}'
}
ratio_median() { round_ratios "$@" | median; }
# How far a per-round A'/A ratio strays from 1 at most.
spread() { round_ratios "$1" "$2" A2 A | awk '{d = $1 - 1; if (d < 0) d = -d; if (d > m) m = d} END {printf "%.3f", m}'; }
med() { local -n figures="$1"; echo ${figures[$2,$3]} | tr ' ' '\n' | median; }

label() { [[ "$1" == a ]] && echo "(a) one session" || echo "(b) pinned 0|1"; }
has_zabbix=0
[[ " ${slots[*]} " == *" zabbix "* ]] && has_zabbix=1
# One table of medians and per-round ratios: $1 names the figures (rps or
# us), $2 the printf conversion of one figure.
print_table() {
  local figures="$1" conv="$2" regime clients key z bz
  printf '%-16s %3s %9s %9s %9s %9s %9s  %-21s %-21s %s\n' regime clients A B "A'" zabbix serve "B/A" "A'/A (spread)" "B/zabbix"
  for regime in "${regimes[@]}"; do
    for clients in 1 16; do
      key="$regime,$clients"
      z="-"
      bz="-"
      if ((has_zabbix)); then z="$(med "$figures" "$key" zabbix)"; bz="$(ratio_summary "$figures" "$key" B zabbix)"; fi
      printf "%-16s %3s %9$conv %9$conv %9$conv %9s %9$conv  %-21s %-21s %s\n" "$(label "$regime")" "$clients" \
        "$(med "$figures" "$key" A)" "$(med "$figures" "$key" B)" "$(med "$figures" "$key" A2)" \
        "$([[ "$z" == - ]] && echo - || printf "%$conv" "$z")" "$(med "$figures" "$key" serve)" \
        "$(ratio_summary "$figures" "$key" B A)" "$(ratio_summary "$figures" "$key" A2 A)" "$bz"
    done
  done
}
echo
echo "requests/s (medians) and per-round ratios: median [min-max]"
print_table rps .0f
echo
echo "server CPU per request, us (medians) and per-round ratios: median [min-max]"
print_table us .1f

# B against A: requests/s at least 0.97x and CPU per request at most 1.03x,
# or a difference inside the A/A spread.
echo
for regime in "${regimes[@]}"; do
  for clients in 1 16; do
    key="$regime,$clients"
    awk -v what="$(label "$regime"), $clients clients" \
      -v r="$(ratio_median rps "$key" B A)" -v rs="$(spread rps "$key")" \
      -v c="$(ratio_median us "$key" B A)" -v cs="$(spread us "$key")" 'BEGIN {
        printf "%s: requests/s B/A %.3f (A/A spread %.3f): %s; CPU per request B/A %.3f (A/A spread %.3f): %s\n",
          what, r, rs, (r >= 0.97 || 1 - r <= rs) ? "ok" : "SLOWER", c, cs, (c <= 1.03 || c - 1 <= cs) ? "ok" : "MORE CPU"
      }'
  done
done
stop_zabbix

# Idle connections, regime a.
echo
idle_figures() {  # slot
  local line rss_before rss_during idle_pid
  line="$("$loadgen" jex -p "${port[$1]}" -w "$password" "${probe[@]}" -I 1000 -T 10 -c 1 -g 1000 -d 10 -t 3 -e 200 2> /dev/null)"
  echo "$1: 1,000 idle held 10 s: probes $(echo "$line" | field requests), errors $(echo "$line" | field errors)," \
    "p99 $(echo "$line" | field p99_us) us (target 5000), idle held $(echo "$line" | field idle_open)"
  rss_before="$(rss_kib "${pid_of[$1]}")"
  "$loadgen" jex -p "${port[$1]}" -w "$password" "${probe[@]}" -I 10000 -T 12 -c 1 -g 1000 -d 12 -t 3 -e 200 \
    > "$work/idle10k.out" 2> /dev/null &
  idle_pid=$!
  sleep 8
  rss_during="$(rss_kib "${pid_of[$1]}")"
  wait "$idle_pid" || true
  line="$(cat "$work/idle10k.out")"
  echo "$1: 10,000 idle held 12 s: probes $(echo "$line" | field requests), errors $(echo "$line" | field errors)," \
    "idle held $(echo "$line" | field idle_open); RSS ${rss_before} KiB before, ${rss_during} KiB while held (target 65536)"
}
idle_figures A
idle_figures B
