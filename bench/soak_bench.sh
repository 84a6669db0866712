#!/usr/bin/env bash
# Soak: every command family at once for a number of minutes against one
# agent run as installed (daemon mode): files, folders, listings, a text log
# that grows and is rotated, programs, scripts, TCP and UDP tests against
# local echo services, syslog to a local sink, status, "SetSettings" saves,
# idle connections coming and going, and bad packets. Each family is one
# closed-loop client of the load generator with a pause between requests, and
# a reply that does not start as expected counts as a mismatch.
#
# Verdict (exit status 1 on FAIL): no mismatch in any family, every syslog
# message answered reached the sink, the agent alive, its RSS over the last
# window within 10 % of the second window (windows of a minute, or a quarter
# of the run when it is shorter than four minutes), and its descriptors
# (/proc/PID/fd), threads (/proc/PID/task), child processes and temporary
# files (its TMPDIR) back to where they were before the load.
#
#   bench/soak_bench.sh [build-dir] [minutes]    (defaults: build, 10)
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh"
build="$(cd "${1:-$root/build}" && pwd)"
minutes="${2:-10}"
duration=$((minutes * 60))
window=$((duration / 4 < 60 ? duration / 4 : 60))
bench_start soak-bench

# The agent's files and the data its tests look at.
mkdir -p "$work/agent" "$work/tmp" "$work/data/sub" "$work/peers"
for name in a b c; do echo "soak file $name" > "$work/data/$name.txt"; done
echo "deeper" > "$work/data/sub/d.txt"
log="$work/data/app.log"
echo "start" > "$log"

python3 "$root/bench/soak_peers.py" services "$work/peers" > /dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$work/peers/ports" ]] && break; sleep 0.05; done
read -r tcp_port udp_port syslog_port < "$work/peers/ports"

port="$(free_port)"
password="soak-password"
write_agent_cfg "$work/agent/jex.cfg" "$build/jex" "$port" "$password" \
  "timeout=4000" "tmpdir=$work/tmp" "pidfile=$work/agent/jex.pid" "allowmanage=1" \
  "manageaddr=127.0.0.1" "external=1" "shellscript=1" "process=1" "cpuusage=1" "tcp=1" "udp=1" \
  "executeaction=1" "tcpudpaction=1" "syslogaction=1" "delayforscripts=0" \
  "proclistscript=$root/scripts/jex-proclist.sh" "proccntscript=$root/scripts/jex-proccnt.sh" \
  "cpuusagescript=$root/scripts/jex-cpuusage.sh"
start_daemon "$build/jex" "$work/agent/jex.cfg" "$work/agent/jex.pid"
agent="$agent_pid"

# name | pause between requests (ms) | expected reply start | command and parameters
families=(
  "file-exists|20|200|TEST-FileExists|$work/data/a.txt||||||"
  "file-crc|20|200|TEST-FileCRC|$work/data/b.txt"
  "file-compare|20|200|TEST-FileCompare|2|$work/data/a.txt|$work/data/b.txt"
  "count-files|20|200|TEST-CountFiles|$work/data|*.txt|1|0|"
  "capacity|50|200|TEST-UNC|$work/data"
  "folder-size|20|200|TEST-FolderSize|$work/data|1"
  "listing|20|200|GetFilesList|$work/data"
  "text-log|20|200|TEST-TextLog|$log|'error'|0|0|0|1|0|0|0"
  "text-log2|50|200|TEST-TextLog2|$log|0|0|0|0|error|0|1|1|1|'an'|1|0|1"
  "program|50|200|TEST-ExternalPrg|/bin/true|||5000"
  "slow-program|100|200|TEST-ExternalPrg|sleep 1|||5000"
  "command|100|200|ACT-ExternalCmd|/bin/echo soak||0|5000"
  "shell-script|100|200|TEST-ShellScript|/bin/sh %Script%|echo scriptres: soak||5|0"
  "process|200|200|TEST-Process||jex"
  "cpu|200|200|TEST-CPU"
  "process-list|200|200|GetProcessesList"
  "tcp|20|200|TEST-TCP|127.0.0.1|$tcp_port|2000|hello|64"
  "udp|20|200|TEST-UDP|127.0.0.1|$udp_port|1000|1|hello|64"
  "udp-send|50|200|ACT-TCPUDPsend|127.0.0.1|$udp_port|1|sent"
  "syslog|50|200|ACT-Syslog|127.0.0.1|$syslog_port|16|6|soak"
  "status|20|200|GetInfo"
  "settings|100|200|GetSettings"
  "save|2000|200|SetSettings|Comment=soak"
)
family_args() {  # one entry of `families`: sets f_name f_gap f_expect f_args
  local fields
  IFS='|' read -r -a fields <<< "$1"
  f_name="${fields[0]}"
  f_gap="${fields[1]}"
  f_expect="${fields[2]}"
  f_args=(-C "${fields[3]}")
  local param
  for param in "${fields[@]:4}"; do f_args+=(-a "$param"); done
  # read drops empty fields at the end of the line
  local wanted
  wanted="$(tr -cd '|' <<< "$1" | wc -c)"
  while ((${#fields[@]} <= wanted)); do fields+=(""); f_args+=(-a ""); done
}

fds() { ls "/proc/$agent/fd" | wc -l; }
threads() { ls "/proc/$agent/task" | wc -l; }
children() { ps -o pid= --ppid "$agent" | wc -l; }
tmpfiles() { ls -A "$work/tmp" | wc -l; }
state() { echo "descriptors $(fds), threads $(threads), children $(children), temporary files $(tmpfiles)"; }

# Warm up: every family once, so that what the agent keeps for good exists.
for entry in "${families[@]}"; do
  family_args "$entry"
  "$loadgen" jex -p "$port" -w "$password" "${f_args[@]}" -1 -q > "$work/warm.$f_name" 2>&1 ||
    true
  [[ "$(head -n 1 "$work/warm.$f_name")" == "$f_expect" ]] ||
    { echo "warm-up: $f_name answered: $(head -c 200 "$work/warm.$f_name")" >&2; }
done
sleep 5  # the warm-up's idle limits and programs run out
before="$(state)"
syslog_before="$(cat "$work/peers/syslog.count" 2> /dev/null || echo 0)"
rss_start="$(rss_kib "$agent")"

start="$(date +%s)"
deadline=$((start + duration))
workers=()
# One client runs until the deadline, in runs of at most `run` seconds.
run_until_deadline() {  # run-seconds output-file loadgen-arguments...
  local run="$1" out="$2" left
  shift 2
  while :; do
    left=$((deadline - $(date +%s)))
    ((left > 0)) || break
    "$loadgen" jex -p "$port" -w "$password" "$@" -d "$((left < run ? left : run))" -t 30 \
      >> "$out" 2> /dev/null || true
  done
}
for entry in "${families[@]}"; do
  family_args "$entry"
  run_until_deadline 60 "$work/family.$f_name" "${f_args[@]}" -c 1 -g "$f_gap" -e "$f_expect" &
  workers+=($!)
done
# Idle connections coming and going: 300 opened every 10 s and held (the
# agent drops them after its 4-s idle limit), with a probe each second.
run_until_deadline 10 "$work/family.idle" -C GetInfo -I 300 -T 8 -c 1 -g 1000 -e 200 &
workers+=($!)
python3 "$root/bench/soak_peers.py" logwriter "$log" "$duration" 20 > "$work/logwriter.out" &
workers+=($!)
python3 "$root/bench/soak_peers.py" bad "$port" "$duration" > "$work/bad.out" &
workers+=($!)
pids+=("${workers[@]}")
# RSS every 5 s: seconds since the start, KiB.
(
  while (($(date +%s) < deadline)); do
    echo "$(($(date +%s) - start)) $(rss_kib "$agent" 2> /dev/null || echo 0)"
    sleep 5
  done
) > "$work/rss" &
workers+=($!)
pids+=($!)

for pid in "${workers[@]}"; do wait "$pid" || true; done
ended="$(date +%s)"
# Back to where it started: idle limits, programs and the syslog sink catch up.
for _ in $(seq 1 40); do
  [[ "$(state)" == "$before" ]] && break
  sleep 0.5
done
after="$(state)"

verdict=0
fail() {
  echo "FAIL: $*"
  verdict=1
}
echo "soak of ${minutes} min ($((ended - start)) s) against $build/jex"
printf '  %-14s %9s %9s\n' family requests mismatches
syslog_answered=0
for file in "$work"/family.*; do
  name="${file##*/family.}"
  requests="$(field requests < "$file" | awk '{s += $1} END {print s + 0}')"
  errors="$(field errors < "$file" | awk '{s += $1} END {print s + 0}')"
  printf '  %-14s %9d %9d\n' "$name" "$requests" "$errors"
  ((requests > 0)) || fail "$name: no request went out"
  ((errors == 0)) || fail "$name: $errors replies not as expected"
  [[ "$name" == syslog ]] && syslog_answered=$((requests - errors))
done
idle="$(field idle_open < "$work/family.idle" | awk '{s += $1} END {print s + 0}')"
echo "  idle connections opened: $idle; bad packets sent: $(sed -n 's/^bad_sent=//p' "$work/bad.out");" \
  "text log $(cat "$work/logwriter.out")"
received=$(($(cat "$work/peers/syslog.count" 2> /dev/null || echo 0) - syslog_before))
echo "  syslog messages answered $syslog_answered, received by the sink $received"
((received == syslog_answered)) || fail "syslog: $syslog_answered sent, $received received"

if kill -0 "$agent" 2> /dev/null; then
  echo "  agent alive"
else
  fail "the agent died"
fi
read -r rss_second rss_last <<< "$(awk -v w="$window" -v d="$duration" '
  $1 >= w && $1 < 2 * w {s += $2; n++}
  $1 >= d - w {l += $2; m++}
  END {printf "%d %d", n ? s / n : 0, m ? l / m : 0}' "$work/rss")"
echo "  RSS: ${rss_start} KiB at the start, ${rss_second} KiB over the second ${window}-s window," \
  "${rss_last} KiB over the last ($(awk -v a="$rss_last" -v b="$rss_second" 'BEGIN {printf "%+.1f%%", b ? (a - b) / b * 100 : 0}'))"
awk -v a="$rss_last" -v b="$rss_second" 'BEGIN {exit !(b > 0 && a <= b * 1.10 && a >= b * 0.90)}' ||
  fail "RSS of the last window not within 10 % of the second's"
echo "  before the load: $before"
echo "  after the load:  $after"
[[ "$after" == "$before" ]] || fail "descriptors, threads, children or temporary files not back"

if ((verdict == 0)); then echo "verdict: PASS"; else echo "verdict: FAIL"; fi
exit "$verdict"
