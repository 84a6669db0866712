#!/bin/sh
# Builds the Debian package into a temporary directory and checks its control
# fields (the C and C++ runtimes among the dependencies), its files and their
# modes, that every program in it is stripped (and hardened, for a build with
# the hardening flags), that every manual page in the source is there
# compressed as Debian does it, the copyright and changelog, the conffile and
# the maintainer scripts; then runs lintian on it when lintian is installed.
# Skips (77) without cpack or dpkg-deb.
# Usage: package_test.sh <cpack> <build-dir> <man-dir> hardened|unhardened
set -eu
cpack=$1
build=$2
man_dir=$3
programs_hardened=$4
command -v dpkg-deb >/dev/null 2>&1 || { echo "dpkg-deb not found: skipped"; exit 77; }
[ -x "$cpack" ] || { echo "cpack not found: skipped"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(cd "$build" && "$cpack" -G DEB -B "$out" >"$out/cpack.log" 2>&1) ||
  { cat "$out/cpack.log" >&2; fail "cpack -G DEB"; }
set -- "$out"/*.deb
[ -f "$1" ] || fail "no .deb was written"
deb=$1

# --- control fields ---------------------------------------------------------
[ "$(dpkg-deb -f "$deb" Package)" = jex ] || fail "package name"
[ -n "$(dpkg-deb -f "$deb" Version)" ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6; do
  echo "$depends" | tr ',|' '\n\n' | sed 's/^ *//; s/ .*//' | grep -qxF "$library" ||
    fail "Depends lacks $library (is dpkg-shlibdeps of dpkg-dev installed?): $depends"
done
dpkg-deb -f "$deb" Description | awk 'length > 80 { bad = 1 } END { exit bad }' ||
  fail "a description line is longer than 80 columns"

# --- files and modes ----------------------------------------------------------
dpkg-deb -c "$deb" >"$out/contents"
expect_entry() {  # <mode string> <path>
  grep -Eq "^$1 root/root +[0-9]+ .* \./$2\$" "$out/contents" ||
    { cat "$out/contents" >&2; fail "package lacks $1 $2"; }
}
expect_entry -rwxr-xr-x usr/sbin/jex
expect_entry -rwxr-xr-x usr/bin/jexget
expect_entry -rwxr-xr-x usr/libexec/jex/jex-proclist.sh
expect_entry -rwxr-xr-x usr/libexec/jex/jex-proccnt.sh
expect_entry -rwxr-xr-x usr/libexec/jex/jex-cpuusage.sh
expect_entry -rw------- etc/jex/jex.cfg
expect_entry -rw-r--r-- usr/lib/systemd/system/jex.service
expect_entry -rw-r--r-- usr/share/doc/jex/copyright
expect_entry -rw-r--r-- usr/share/doc/jex/changelog.gz
expect_entry -rw-r--r-- usr/share/lintian/overrides/jex

tree=$out/tree
dpkg-deb -x "$deb" "$tree"
head -n 1 "$tree/usr/share/doc/jex/copyright" |
  grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
  fail "the copyright file is not in the machine-readable format"
gzip -dc "$tree/usr/share/doc/jex/changelog.gz" | head -n 1 |
  grep -q "^jex ($(dpkg-deb -f "$deb" Version)) " || fail "changelog.gz does not open with this version"

# gzip -9n: a valid stream whose header holds neither a file name (flag 0x08)
# nor a time stamp.
expect_gzip_n() {  # <file>
  gzip -t "$1" || fail "$1 is not a valid gzip file"
  [ "$(od -An -tx1 -j3 -N5 "$1" | tr -d ' \n')" = 0000000000 ] ||
    fail "$1 keeps a name or a time stamp (not gzip -n)"
}
expect_gzip_n "$tree/usr/share/doc/jex/changelog.gz"
for page in "$man_dir"/*.[1-8]; do
  name=$(basename "$page")
  expect_entry -rw-r--r-- "usr/share/man/man${name##*.}/$name.gz"
done
find "$tree/usr/share/man" -type f >"$out/pages"
[ -s "$out/pages" ] || fail "no manual pages"
while read -r page; do
  case "$page" in *.gz) expect_gzip_n "$page" ;; *) fail "uncompressed page ${page#"$tree"/}" ;; esac
done <"$out/pages"

# Every program: stripped; from a hardened build also position-independent,
# with full RELRO, stack protector and fortified calls.
find "$tree" -type f >"$out/files"
programs=0
while read -r file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
  programs=$((programs + 1))
  name=${file#"$tree"/}
  ! readelf -SW "$file" | grep -Eq '\.symtab|\.debug_' || fail "$name is not stripped"
  [ "$programs_hardened" = hardened ] || continue
  readelf -hW "$file" | grep -Eq 'Type: +DYN' || fail "$name is not position-independent"
  readelf -lW "$file" | grep -q GNU_RELRO || fail "$name has no RELRO segment"
  readelf -dW "$file" | grep -Eq 'BIND_NOW|Flags: .*NOW' || fail "$name is not linked with -z now"
  readelf --dyn-syms -W "$file" >"$out/symbols"
  grep -q __stack_chk_fail "$out/symbols" || fail "$name has no stack protector"
  grep -Eq '__[a-z0-9_]+_chk@' "$out/symbols" || fail "$name calls no fortified function"
done <"$out/files"
[ "$programs" -ge 2 ] || fail "found $programs programs in the package, expected jex and jexget"

# --- conffile and maintainer scripts --------------------------------------------
dpkg-deb -e "$deb" "$out/control"
grep -qx /etc/jex/jex.cfg "$out/control/conffiles" || fail "jex.cfg is not a conffile"
for script in postinst prerm postrm; do
  [ -x "$out/control/$script" ] || fail "$script is missing or not executable"
  sh -n "$out/control/$script" || fail "$script does not parse"
  # deb-systemd-helper and deb-systemd-invoke do the rest, as in debhelper's snippets.
  ! grep -v '^ *#' "$out/control/$script" | grep systemctl | grep -vq daemon-reload ||
    fail "$script calls systemctl for more than daemon-reload"
done
grep -q "useradd --system" "$out/control/postinst" || fail "postinst creates no system user"
# Installing enables and starts nothing: the unit is enabled only where the
# administrator had enabled it before.
! grep -v '^ *#' "$out/control/postinst" | grep -Eq "deb-systemd-invoke|systemctl +(enable|start)" ||
  fail "postinst enables or starts the service"
grep -q "deb-systemd-invoke stop jex.service" "$out/control/prerm" ||
  fail "prerm does not stop the service through deb-systemd-invoke"

# --- Debian's own checker ----------------------------------------------------------
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error,warning "$deb" >"$out/lintian.log" 2>&1 ||
    { cat "$out/lintian.log" >&2; fail "lintian"; }
  ! grep -E '^[EW]: ' "$out/lintian.log" || fail "lintian reported the lines above"
  echo "lintian: no error, no warning"
else
  echo "lintian not installed: not run (.ci/run installs it)"
fi
echo "package: ok"
