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
