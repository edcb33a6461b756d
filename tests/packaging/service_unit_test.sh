#!/bin/sh
# The shipped systemd unit, with its ExecStart naming the built program,
# checked by systemd-analyze verify (which fails on a unit it cannot load, an
# unknown setting or a missing program) and by its offline security review.
#   service_unit_test.sh UNIT_SOURCE PROGRAM
set -eu
source_file=$1 program=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unit="$scratch/tolvira-server.service"
sed "s|@TOLVIRA_SERVER_PROGRAM@|$program|" "$source_file" >"$unit"

# verify prints its complaints (an ignored line, an unknown key) but exits 0
# on some of them: any output about the unit fails the test.
if ! systemd-analyze verify "$unit" >"$scratch/verify.log" 2>&1 ||
  grep -q "tolvira-server" "$scratch/verify.log"; then
  cat "$scratch/verify.log" >&2
  echo "FAIL: systemd-analyze verify does not accept the unit" >&2
  exit 1
fi

# The hardening the unit promises, as systemd itself rates it (0 is the most
# confined, 10 the least; "OK" is below 5).
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for tolvira-server.service: \([0-9.]*\).*/\1/p')
echo "exposure level: ${exposure:-unknown}"
if [ -z "$exposure" ] || ! awk -v level="$exposure" 'BEGIN { exit !(level < 2) }'; then
  echo "FAIL: the unit's exposure level is ${exposure:-unknown}, above 2" >&2
  exit 1
fi
echo "ok"
