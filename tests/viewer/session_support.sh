# shellcheck shell=bash
# Sourced by the viewer's program tests (bash, after `set -euo pipefail`):
# a work folder removed at exit with the processes the test started, failing
# with the logs, polling with deadlines, the viewer's own environment and a
# private X server. The test keeps the viewer's process id in $orvian.

# Skips (77) unless every named tool is installed.
require_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed (scripts/install.sh installs it)"
      exit 77
    fi
  done
}

work=$(mktemp -d)
orvian=""
xvfb=""
# A viewer left over from a failure is killed outright: a hung one would
# keep the wait below from returning.
cleanup() {
  [ -n "$orvian" ] && kill -KILL "$orvian" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Says what failed with every log the test wrote in $work, and ends it.
fail() {
  echo "FAIL: $*"
  local log
  for log in "$work"/*.log "$work"/*.out "$work"/*.err; do
    [ -s "$log" ] && sed "s|^|  $(basename "$log"): |" "$log"
  done
  exit 1
}

# Polls a condition until it holds or $1 seconds of wall time have passed.
# The deadlines are generous: on a busy machine under the sanitizers the
# viewer takes many times longer to start than on an idle one.
within() {
  local deadline=$((${EPOCHREALTIME/./} + $1 * 1000000))
  shift
  while :; do
    if "$@"; then return 0; fi
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

alive() { kill -0 "$orvian" 2>/dev/null; }

# Waits up to $1 seconds for the viewer to end, reaps it and fails unless
# its status is 0; $2 says what ended it.
await_exit() {
  local seconds=$1 cause=$2 status=0
  gone() { ! alive; }
  within "$seconds" gone || fail "the viewer did not end $cause within $seconds s"
  wait "$orvian" || status=$?
  orvian=""
  [ "$status" -eq 0 ] || fail "the viewer ended with status $status $cause"
}

# The viewer's registration store, temporary folder (its driver copies),
# settings and runtime folder, all in $work; no other network description.
isolate_viewer() {
  export COM_REGISTRY="$work/registry.ini" TMP="$work/tmp" XDG_DATA_HOME="$work/data"
  export XDG_RUNTIME_DIR="$work/run"
  unset SystemRoot ZEBDRV_USB_ABSENT ZEBDRV_NETWORK
  mkdir -p "$TMP" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# Under the sanitizers on a real display: the keyboard library of X reads a
# reply with strndup past its end, which strict string checks report; leaks
# of system libraries are suppressed as in every test, with those Qt's D-Bus
# thread leaves behind on a real display (full stacks, so that the
# suppression sees the library).
sanitize_for_x() {
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"
  { cat "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/lsan.supp"; echo "leak:libQt6DBus"; } >"$work/lsan.supp"
  export LSAN_OPTIONS="suppressions=$work/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"
}

# A server of our own with a screen of $1 (WxHxD): Xvfb picks a free display
# itself and names it on fd 3 once it listens, and admits only clients
# holding this test's cookie, so neither another X server on the machine nor
# a display taken meanwhile can stand in for it. No reset when the last
# client goes: probes connect and leave before the viewer comes. Sets DISPLAY
# and XAUTHORITY. Needs Xvfb, xauth, mcookie and xdotool.
start_xvfb() {
  local cookie
  cookie=$(mcookie)
  export XAUTHORITY="$work/xauthority"
  : >"$XAUTHORITY"
  : >"$work/server.auth"
  xauth -q -f "$work/server.auth" add :0 . "$cookie"
  Xvfb -displayfd 3 -auth "$work/server.auth" -noreset -nolisten tcp -screen 0 "$1" -dpi 96 \
    3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  has_display() { grep -qs '^[0-9][0-9]*$' "$work/display" || ! kill -0 "$xvfb" 2>/dev/null; }
  within 60 has_display && kill -0 "$xvfb" 2>/dev/null || fail "Xvfb did not start"
  export DISPLAY=":$(head -1 "$work/display")"
  xauth -q add "$DISPLAY" . "$cookie"
  answers() { xdotool getdisplaygeometry >/dev/null 2>&1; }
  within 60 answers || fail "Xvfb on $DISPLAY does not answer"
}

# The viewer's main window, in $main, once it is shown.
main=""
find_main() {
  main=$(xdotool search --onlyvisible --name '^Zeb Data Provider Viewer' 2>/dev/null | head -1)
  [ -n "$main" ]
}
title() { xdotool getwindowname "$main" 2>/dev/null; }
# The title names a viewed tag once one is heard.
viewing() { [[ "$(title)" =~ \ -\ [0-9A-F]{4}$ ]]; }
