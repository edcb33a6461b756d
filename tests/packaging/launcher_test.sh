#!/bin/sh
# The launcher the desktop entry starts, run from / with a stand-in program
# that reports where it was started: it must make the data folder (mode 0700,
# missing parents too), run the program there, and leave an existing folder's
# mode alone.
#   launcher_test.sh LAUNCHER_SOURCE
set -eu
source_file=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# The stand-in program writes its working directory to a file named by the
# environment variable REPORT.
cat >"$scratch/program" <<'PROGRAM'
#!/bin/sh
pwd >"$REPORT"
PROGRAM
chmod +x "$scratch/program"
sed "s|@TOLVIRA_PROGRAM@|$scratch/program|" "$source_file" >"$scratch/launcher"
chmod +x "$scratch/launcher"

check() {
  description=$1 expected_dir=$2
  shift 2
  rm -f "$scratch/report"
  if ! (cd / && env -i PATH="$PATH" REPORT="$scratch/report" "$@" "$scratch/launcher"); then
    echo "FAIL: $description: the launcher failed" >&2
    failures=$((failures + 1))
    return
  fi
  started_in=$(cat "$scratch/report" 2>/dev/null || echo "<not started>")
  mode=$(stat -c %a "$expected_dir" 2>/dev/null || echo "<missing>")
  if [ "$started_in" != "$expected_dir" ] || [ "$mode" != 700 ]; then
    echo "FAIL: $description: started in $started_in (mode $mode), expected $expected_dir (700)" >&2
    failures=$((failures + 1))
  fi
}

# A fresh home: the default data folder and its missing parents are made.
mkdir "$scratch/home1"
check "default data home" "$scratch/home1/.local/share/tolvira" HOME="$scratch/home1"
for dir in .local .local/share; do
  [ "$(stat -c %a "$scratch/home1/$dir")" = 700 ] ||
    { echo "FAIL: missing parent $dir was not made 0700" >&2; failures=$((failures + 1)); }
done
# XDG_DATA_HOME, when absolute, is where the folder goes.
check "absolute XDG_DATA_HOME" "$scratch/xdg/tolvira" HOME="$scratch/home2" \
  XDG_DATA_HOME="$scratch/xdg"
# A relative XDG_DATA_HOME is invalid and ignored.
mkdir "$scratch/home3"
check "relative XDG_DATA_HOME" "$scratch/home3/.local/share/tolvira" HOME="$scratch/home3" \
  XDG_DATA_HOME="relative/data"
[ ! -e /relative ] || { echo "FAIL: a relative XDG_DATA_HOME was used" >&2; failures=$((failures + 1)); }
# A folder the user made already keeps its files and is used as it is.
mkdir -p "$scratch/home4/.local/share/tolvira"
chmod 700 "$scratch/home4/.local/share/tolvira"
echo kept >"$scratch/home4/.local/share/tolvira/file"
check "existing folder" "$scratch/home4/.local/share/tolvira" HOME="$scratch/home4"
[ "$(cat "$scratch/home4/.local/share/tolvira/file")" = kept ] ||
  { echo "FAIL: the existing folder lost a file" >&2; failures=$((failures + 1)); }

# Without HOME or XDG_DATA_HOME there is no folder: a clear message, no program.
rm -f "$scratch/report"
if (cd / && env -i PATH="$PATH" REPORT="$scratch/report" "$scratch/launcher" 2>"$scratch/err"); then
  echo "FAIL: the launcher ran without any home" >&2
  failures=$((failures + 1))
elif [ -e "$scratch/report" ] || ! grep -q "HOME is not set" "$scratch/err"; then
  echo "FAIL: without a home: $(cat "$scratch/err")" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "launcher: all cases passed"
exit "$failures"
