#!/bin/sh
# Every manual page in the folder renders without a single warning. Skips
# (77) without groff.
# Usage: manpages_test.sh <man-dir>
set -eu
command -v groff >/dev/null 2>&1 || { echo "groff not found: skipped"; exit 77; }
status=0
for page in "$1"/*.[1-8]; do
  warnings=$(groff -man -ww -z "$page" 2>&1) || { echo "FAIL: groff failed on $page"; status=1; }
  if [ -n "$warnings" ]; then
    echo "FAIL: $page:"
    echo "$warnings"
    status=1
  fi
done
exit $status
