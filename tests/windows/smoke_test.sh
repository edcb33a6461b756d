#!/usr/bin/env bash
# The Windows program end to end under Wine, against the Linux service stack
# with its local engines on 127.0.0.1 (the address the program is built with):
#   1. tolvira.exe in an empty folder shows the caption window with its start
#      prompt ("Login or Join a channel to start."), read off the screen, and
#      Ctrl+Q ends it;
#   2. tolvira-sign-in.exe signs an account of the stack in;
#   3. tolvira.exe again, listening from the microphone, which is Wine's default
#      capture endpoint pointed at the null sink's monitor: a LibriVox recording
#      played into the sink gives final lines in English and in Spanish (the
#      transcript files), and the window shows them;
#   4. WM_CLOSE (taskkill) ends the program while it listens.
# Content is checked, not timing: audio under Wine arrives in loose bursts.
#
#   smoke_test.sh SERVER_PROGRAM WINDOWS_BUILD_DIR
# scripts/test windows runs it (label wine) with its private Xvfb, PulseAudio
# (null sink "cap") and Wine prefix; screenshots go to TOLVIRA_SMOKE_SHOTS when
# that names a folder.
set -euo pipefail
server=$1
bin=$2
port=8765
email=smoke@tolvira.localhost
recording=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav
english_words=(mister john dashwood leisure consider much there might prudently power them)
spanish_words=(entonces para considerar hacer ellos poder)

fail() {
  echo "smoke test: $*" >&2
  exit 1
}
[[ -n ${DISPLAY:-} && -n ${PULSE_SERVER:-} && -n ${WINEPREFIX:-} ]] ||
  fail "run through scripts/test windows (it sets DISPLAY, PULSE_SERVER and WINEPREFIX)"
[[ -x $server ]] || fail "no service stack program at $server"
[[ -f $recording ]] || fail "pocketsphinx-testdata is missing: run scripts/setup"
for tool in xdotool import tesseract paplay pactl; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/setup windows-tools"
done
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  fail "port $port on 127.0.0.1 is in use; the Windows program is built to reach its stack there"
fi

work=$(mktemp -d)
shots=${TOLVIRA_SMOKE_SHOTS:-$work/shots}
mkdir -p "$work/server" "$work/program" "$shots"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- the stack ----------------------------------------------------------------
(umask 077 && echo "smoke-password-$RANDOM$RANDOM" >"$work/server/password")
"$server" --port "$port" --data "$work/server" --speech local --translator local \
  --add-user-password-file "$email" "$work/server/password" --minutes 60 \
  >"$work/server/log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/server/log" >&2; fail "the stack did not start"; }
  sleep 0.1
done

# --- the program's window -----------------------------------------------------
program_pid=
start_program() {
  (cd "$work/program" && exec wine "$bin/tolvira.exe") >>"$work/program.out" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
}

# The caption window's X id, once it is shown (Wine names the X window after
# the Windows one).
caption_window() {
  local id
  for _ in $(seq 600); do
    id=$(xdotool search --onlyvisible --name '^Tolvira$' 2>/dev/null | head -n 1 || true)
    [[ -n $id ]] && { echo "$id"; return 0; }
    kill -0 "$program_pid" 2>/dev/null || { cat "$work/program.out" >&2; fail "tolvira.exe ended"; }
    sleep 0.2
  done
  fail "no caption window within two minutes"
}

# The text the window shows, read off a screenshot of it: enlarged, and once as
# it is and once inverted, since the theme may draw light text on a dark ground.
screen_text() { # window name
  local geometry
  geometry=$(xdotool getwindowgeometry --shell "$1")
  local X Y WIDTH HEIGHT
  eval "$geometry"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shots/$2.png"
  convert "$shots/$2.png" -resize 300% -colorspace Gray "$work/ocr.png"
  tesseract "$work/ocr.png" - 2>/dev/null | tr '[:upper:]' '[:lower:]'
  convert "$work/ocr.png" -negate "$work/ocr-negated.png"
  tesseract "$work/ocr-negated.png" - 2>/dev/null | tr '[:upper:]' '[:lower:]'
}

# Keys reach a Wine window through the X server's test extension (Wine drops
# sent events), so the caption box is clicked first: the window is then active
# and the box has the keyboard focus.
press_keys() { # window keys...
  local window=$1
  shift
  xdotool mousemove --window "$window" 100 40 click 1
  sleep 0.5
  xdotool key "$@"
}

# Ctrl+Q in the caption window ends the program as its close button does.
close_program() { # window
  press_keys "$1" ctrl+q
  for _ in $(seq 300); do
    kill -0 "$program_pid" 2>/dev/null || { wait "$program_pid" || true; return 0; }
    sleep 0.1
  done
  fail "tolvira.exe did not end within 30 s of Ctrl+Q"
}

# How many of the words are in the text (one word a line, lower case).
count_words() { # text words...
  local text=$1 found=0
  shift
  for word in "$@"; do grep -qw -- "$word" <<<"$text" && found=$((found + 1)); done
  echo "$found"
}

# --- 1: the start prompt ------------------------------------------------------
start_program
window=$(caption_window)
prompt_text=
for _ in $(seq 20); do
  prompt_text=$(screen_text "$window" start-prompt)
  [[ $(count_words "$prompt_text" login join channel start) -ge 3 ]] && break
  sleep 0.5
done
[[ $(count_words "$prompt_text" login join channel start) -ge 3 ]] ||
  fail "the start prompt is not on screen; read: $prompt_text"
close_program "$window"
echo "smoke test: the caption window showed its start prompt and ended on Ctrl+Q"

# --- 2: signing in ------------------------------------------------------------
cp "$work/server/password" "$work/program/password"
(cd "$work/program" && wine "$bin/smoke_settings.exe" && wine "$bin/tolvira-sign-in.exe" "$email" password) ||
  fail "tolvira-sign-in.exe could not sign $email in"
rm -f "$work/program/password"
echo "smoke test: tolvira-sign-in.exe signed $email in"

# --- 3: listening -------------------------------------------------------------
pactl set-default-source cap.monitor
start_program
window=$(caption_window)
press_keys "$window" space
# Listening has started once Wine records from the monitor.
for _ in $(seq 600); do
  pactl list short source-outputs | grep -q . && break
  sleep 0.2
done
pactl list short source-outputs | grep -q . || fail "the program did not start recording; $(cat "$work/program.out")"
sleep 2

english=0 spanish=0
for attempt in 1 2 3; do
  paplay -d cap "$recording"
  for _ in $(seq 300); do
    original_text=$(cat "$work/program/transcripts/"*-original.txt 2>/dev/null | tr -d '\r' | tr '[:upper:]' '[:lower:]' || true)
    spanish_text=$(cat "$work/program/transcripts/"*-es.txt 2>/dev/null | tr -d '\r' | tr '[:upper:]' '[:lower:]' || true)
    english=$(count_words "$original_text" "${english_words[@]}")
    spanish=$(count_words "$spanish_text" "${spanish_words[@]}")
    [[ $english -ge 4 && $spanish -ge 1 ]] && break 2
    sleep 0.2
  done
  echo "smoke test: after playing $attempt time(s): $english English and $spanish Spanish words"
done
[[ $english -ge 4 && $spanish -ge 1 ]] ||
  fail "no captions in English and Spanish; original: '$original_text' Spanish: '$spanish_text'"
echo "smoke test: final lines in English and Spanish: $original_text / $spanish_text"

# The window shows what the transcripts hold.
shown=$(screen_text "$window" captions)
[[ $(count_words "$shown" $original_text $spanish_text) -ge 2 ]] ||
  fail "the captions are not on screen; read: $shown"

# --- 4: ending while listening ------------------------------------------------
# taskkill without /F posts WM_CLOSE to the program's windows, as Windows does
# when a user closes it from the task bar.
(cd "$work/program" && wine taskkill /IM tolvira.exe) >/dev/null 2>&1 || true
for _ in $(seq 300); do
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$program_pid" 2>/dev/null && fail "tolvira.exe did not end within 30 s of WM_CLOSE"
echo "smoke test: tolvira.exe ended on WM_CLOSE while listening"
