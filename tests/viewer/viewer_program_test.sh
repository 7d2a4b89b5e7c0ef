#!/usr/bin/env bash
# Orvian as a user and a session meet it, without a display (offscreen):
# --help and --version answer with no platform at all; an unregistered
# server gives its box and, on stderr, the command that registers it, which
# works; SIGTERM, SIGINT and SIGHUP close the window through its closing
# steps: config.ini written, no driver copy left in TMP, exit status 0.
# Usage: viewer_program_test.sh BIN-FOLDER
set -euo pipefail

bin=$(cd "${1:?usage: $0 BIN-FOLDER}" && pwd)
source "$(dirname "$0")/session_support.sh"

# Leaks of system libraries are suppressed as in every test.
if [ -z "${LSAN_OPTIONS:-}" ]; then
  export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")/.." && pwd)/lsan.supp:print_suppressions=0"
fi
isolate_viewer
export HOME="$work/home"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir -p "$HOME"

# ---- The command line, before any display ----
"$bin/Orvian" --version >"$work/version.out" 2>"$work/version.err" || fail "--version failed ($?)"
grep -Eqx 'Orvian [0-9]+(\.[0-9]+)+' "$work/version.out" || fail "--version printed: $(cat "$work/version.out")"
"$bin/Orvian" --help >"$work/help.out" 2>"$work/help.err" || fail "--help failed ($?)"
head -1 "$work/help.out" | grep -q '^Usage: Orvian' || fail "--help printed no usage line"
[ ! -s "$work/version.err" ] && [ ! -s "$work/help.err" ] || fail "--help or --version wrote to stderr"
echo "ok: $(cat "$work/version.out"), --help: $(wc -l <"$work/help.out") lines"

export QT_QPA_PLATFORM=offscreen

# ---- Not registered: the box, and how to register on stderr ----
status=0
"$bin/Orvian" >"$work/unregistered.out" 2>"$work/unregistered.err" || status=$?
[ "$status" = 1 ] || fail "an unregistered server should end with status 1, not $status"
# The offscreen message box writes "<title>: <text>".
grep -Fqx 'Orvian: Cannot find Telquin.DLL or DLL is not registered!' "$work/unregistered.err" ||
  fail "the box's text changed"
hint=$(grep -i 'regsvr' "$work/unregistered.err" || true)
[ "$(grep -ci 'regsvr' "$work/unregistered.err")" = 1 ] || fail "expected one line naming regsvr"
command=${hint##*: }
echo "hint: $hint"
eval "$command" >"$work/register.out" 2>&1 || fail "the suggested command failed: $command"
[ ! -e "$work/data/Orvian/config.ini" ] || fail "the failed start wrote config.ini"

# ---- Signals close the window through the closing steps ----
copies() { compgen -G "$TMP/Zeb*.dll" >/dev/null; }
for signal in TERM INT HUP; do
  rm -f "$work/data/Orvian/config.ini"
  # A shell's background job starts with SIGINT ignored, which the viewer
  # respects: start it with every signal at its default, as a session does.
  env --default-signal "$bin/Orvian" >"$work/$signal.out" 2>"$work/$signal.err" &
  orvian=$!
  # The provider's driver copy exists once the window has created it.
  within 60 copies || fail "SIG$signal: no driver copy appeared in TMP"
  kill -s "$signal" "$orvian"
  await_exit 60 "after SIG$signal"
  ! copies || fail "SIG$signal: driver copy left behind: $(ls "$TMP")"
  grep -q '^Left=' "$work/data/Orvian/config.ini" 2>/dev/null || fail "SIG$signal: the position was not saved"
  grep -q '^\[DecimalPlaces\]' "$work/data/Orvian/config.ini" || fail "SIG$signal: config.ini incomplete"
  echo "ok: SIG$signal closed the viewer normally"
done
echo "PASS"
