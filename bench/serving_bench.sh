#!/usr/bin/env bash
# Serving-core figures: the agent beside a do-nothing loopback server, both
# driven by the project's load generator (bench/loadgen), measured in one
# run in interleaved rounds; every figure is a median over the rounds.
#
#   bench/serving_bench.sh [build-dir] [rounds] [seconds-per-run]
#
# Prints, for 1 and 16 closed-loop clients, the agent's and the do-nothing
# server's requests per second and their ratio, the CPU time per request of
# each (process CPU time over the run / requests answered; the do-nothing
# server's is the floor of what a request costs on the machine), then the probe
# latency while 1,000 idle connections are held and the agent's RSS while
# 10,000 are held. The cheap command is "TEST-FileExists" on an existing file.
#
# Beside them, as a third-party reference, a Zabbix agent 6.0 (4 pre-forked
# listeners, its own session, loopback only) answering the passive check
# "agent.ping": its requests per second, the ratio agent/Zabbix and its CPU
# per request (all its processes). When zabbix_agentd is not installed, the
# Debian package is unpacked into the work folder (not installed: that would
# start a system-wide agent) and its libraries are installed; where it cannot
# be had the reference is left out, saying why.
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh"
build="$(cd "${1:-$root/build}" && pwd)"
rounds="${2:-3}"
secs="${3:-5}"
bench_start serving-bench

agent_port="$(free_port)"
plain_port="$(free_port)"
password="bench-password"
echo "exists" > "$work/probe-file"
cat > "$work/jex.cfg" <<EOF
jexpath=$build/jex
host=127.0.0.1
port=$agent_port
timeout=30000
password=$password
pidfile=$work/jex.pid
tmpdir=$work
fileexists=1
EOF

# Daemon mode, as installed: no console, no per-line output.
"$build/jex" -d "$work/jex.cfg" > "$work/agent.out" 2>&1
for _ in $(seq 1 100); do [[ -s "$work/jex.pid" ]] && break; sleep 0.05; done
agent_pid="$(tr -dc '0-9' < "$work/jex.pid")"
pids+=("$agent_pid")
# The do-nothing server gets a session of its own as the daemon has: where
# the scheduler groups tasks by session, a server sharing the clients' session
# would be scheduled among the clients' threads while the agent competes with
# them as one group, and the two would not be measured alike. setsid runs in
# place (a background job here leads no process group), so $! is the server.
setsid "$loadgen" serve -p "$plain_port" -c 4 -d 600 > /dev/null 2>&1 < /dev/null &
plain_pid="$!"
pids+=("$plain_pid")
sleep 0.3

# The Zabbix agent's program: the installed one, or one unpacked here.
zabbix_agentd_program() {
  local installed
  installed="$(command -v zabbix_agentd || true)"
  [[ -z "$installed" && -x /usr/sbin/zabbix_agentd ]] && installed=/usr/sbin/zabbix_agentd
  [[ -n "$installed" ]] && { echo "$installed"; return 0; }
  local libraries
  libraries="$(apt-cache depends zabbix-agent 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^(lib|zlib)/ {print $2}')"
  [[ -n "$libraries" ]] || { echo "zabbix-agent is unknown to apt" >&2; return 1; }
  # shellcheck disable=SC2086
  bench_require_packages $libraries >&2
  (cd "$work" && apt-get download -qq zabbix-agent) >&2 || return 1
  dpkg-deb -x "$work"/zabbix-agent_*.deb "$work/zabbix" || return 1
  echo "$work/zabbix/usr/sbin/zabbix_agentd"
}
# A loopback port the Zabbix agent accepts (up to 32767) that is free now.
zabbix_port() {
  python3 -c 'import random, socket
for _ in range(1000):
    port = random.randint(20000, 32767)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port)); print(port); break
    except OSError:
        pass
    finally:
        s.close()'
}
zabbix_pid=""
if zabbix_agentd="$(zabbix_agentd_program)"; then
  zabbix_port="$(zabbix_port)"
  printf '%s\n' "ListenIP=127.0.0.1" "ListenPort=$zabbix_port" "Server=127.0.0.1" "StartAgents=4" \
    "Hostname=serving-bench" "AllowRoot=1" "LogType=file" "LogFile=$work/zabbix_agentd.log" \
    "PidFile=$work/zabbix_agentd.pid" > "$work/zabbix_agentd.conf"
  setsid "$zabbix_agentd" -f -c "$work/zabbix_agentd.conf" > /dev/null 2>&1 < /dev/null &
  zabbix_pid="$!"
  pids+=("-$zabbix_pid")  # its whole process group
  for _ in $(seq 1 100); do
    "$loadgen" zabbix -p "$zabbix_port" -k agent.ping -e 1 -t 1 -1 -q > /dev/null 2>&1 && break
    sleep 0.1
  done
  "$loadgen" zabbix -p "$zabbix_port" -k agent.ping -e 1 -t 1 -1 -q > /dev/null 2>&1 ||
    { echo "the Zabbix agent did not answer: the reference is left out" >&2; zabbix_pid=""; }
else
  echo "no Zabbix agent to be had: the reference is left out" >&2
fi

# Process CPU time (user + system) in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The same over every Zabbix agent process of the session led by $1.
session_ticks() {
  cat /proc/[0-9]*/stat 2>/dev/null |
    awk -v sid="$1" '/\(zabbix_agentd\)/ && $6 == sid {t += $14 + $15} END {print t + 0}'
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

fileexists=(-C TEST-FileExists -a "$work/probe-file" -a '' -a '' -a '' -a '' -a '' -a '')
ticks_per_s="$(getconf CLK_TCK)"

# CPU microseconds per request of a process over a run.
us_per_request() {
  awk -v t="$1" -v hz="$ticks_per_s" -v n="$2" 'BEGIN {print (n > 0) ? t / hz / n * 1e6 : 0}'
}

declare -A agent_rps plain_rps agent_us plain_us zabbix_rps zabbix_us
for round in $(seq 1 "$rounds"); do
  for conc in 1 16; do
    before="$(cpu_ticks "$agent_pid")"
    line="$("$loadgen" jex -p "$agent_port" -w "$password" "${fileexists[@]}" -c "$conc" -d "$secs" -e 200)"
    after="$(cpu_ticks "$agent_pid")"
    requests="$(echo "$line" | field requests)"
    errors="$(echo "$line" | field errors)"
    [[ "$errors" == 0 ]] || echo "round $round, $conc clients: $errors errors: $line" >&2
    agent_rps[$conc]+="$(echo "$line" | field rps) "
    agent_us[$conc]+="$(us_per_request $((after - before)) "$requests") "
    before="$(cpu_ticks "$plain_pid")"
    line="$("$loadgen" plain -p "$plain_port" -k x -c "$conc" -d "$secs" -e 1)"
    after="$(cpu_ticks "$plain_pid")"
    plain_rps[$conc]+="$(echo "$line" | field rps) "
    plain_us[$conc]+="$(us_per_request $((after - before)) "$(echo "$line" | field requests)") "
    [[ -n "$zabbix_pid" ]] || continue
    before="$(session_ticks "$zabbix_pid")"
    line="$("$loadgen" zabbix -p "$zabbix_port" -k agent.ping -c "$conc" -d "$secs" -e 1)"
    after="$(session_ticks "$zabbix_pid")"
    [[ "$(echo "$line" | field errors)" == 0 ]] || echo "round $round, $conc clients, Zabbix: $line" >&2
    zabbix_rps[$conc]+="$(echo "$line" | field rps) "
    zabbix_us[$conc]+="$(us_per_request $((after - before)) "$(echo "$line" | field requests)") "
  done
done

echo "closed loop, TEST-FileExists, $rounds interleaved rounds of ${secs}s, medians:"
for conc in 1 16; do
  a="$(echo ${agent_rps[$conc]} | tr ' ' '\n' | median)"
  p="$(echo ${plain_rps[$conc]} | tr ' ' '\n' | median)"
  u="$(echo ${agent_us[$conc]} | tr ' ' '\n' | median)"
  q="$(echo ${plain_us[$conc]} | tr ' ' '\n' | median)"
  printf '  %2d clients: agent %8.0f req/s, do-nothing %8.0f req/s, ratio %.2f; CPU per request: agent %.1f us, do-nothing %.1f us\n' \
    "$conc" "$a" "$p" "$(awk -v a="$a" -v p="$p" 'BEGIN {print a / p}')" "$u" "$q"
  [[ -n "$zabbix_pid" ]] || continue
  z="$(echo ${zabbix_rps[$conc]} | tr ' ' '\n' | median)"
  w="$(echo ${zabbix_us[$conc]} | tr ' ' '\n' | median)"
  printf '  %2d clients: Zabbix agent 6.0 (agent.ping) %8.0f req/s, agent/Zabbix ratio %.2f; CPU per request: Zabbix agent %.1f us\n' \
    "$conc" "$z" "$(awk -v a="$a" -v z="$z" 'BEGIN {print a / z}')" "$w"
done

# 1,000 idle connections held for 10 s while a probe asks once a second.
line="$("$loadgen" jex -p "$agent_port" -w "$password" "${fileexists[@]}" -I 1000 -T 10 -c 1 -g 1000 -d 10 -t 3 -e 200)"
echo "1,000 idle connections, one probe a second for 10 s: probes answered $(echo "$line" | field requests)," \
  "errors $(echo "$line" | field errors), p99 $(echo "$line" | field p99_us) us," \
  "idle held $(echo "$line" | field idle_open)"

# 10,000 idle connections: the agent keeps answering and its RSS stays small.
rss_before="$(rss_kib "$agent_pid")"
"$loadgen" jex -p "$agent_port" -w "$password" "${fileexists[@]}" -I 10000 -T 12 -c 1 -g 1000 -d 12 -t 3 -e 200 \
  > "$work/idle10k.out" &
idle_pid=$!
sleep 8
rss_during="$(rss_kib "$agent_pid")"
wait "$idle_pid"
line="$(cat "$work/idle10k.out")"
echo "10,000 idle connections: probes answered $(echo "$line" | field requests), errors $(echo "$line" | field errors)," \
  "idle held $(echo "$line" | field idle_open); agent RSS ${rss_before} KiB before, ${rss_during} KiB while held"
