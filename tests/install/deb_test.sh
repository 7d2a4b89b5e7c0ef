#!/usr/bin/env bash
# Installs the Debian package into this machine, runs the installed monitor
# (or demo), the viewer and the Python client as a user would, then removes
# the package and checks that the machine registration went with it. Needs
# root or sudo.
#   tests/install/deb_test.sh build/telquin_*.deb
set -euo pipefail
deb=$(realpath "${1:?usage: deb_test.sh PACKAGE.deb}")
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
work=$(mktemp -d)
installed=0
# A failed run does not leave the package behind.
trap '[ $installed -eq 0 ] || $sudo dpkg --purge telquin >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp"
export DEBIAN_FRONTEND=noninteractive

fail() { echo "package test: FAILED: $*" >&2; exit 1; }
pass() { echo "package test: ok: $*"; }
user_env=(env -i HOME="$work/home" PATH=/usr/bin:/bin TMP="$work/tmp" LANG=C.UTF-8)
clean() { "${user_env[@]}" "$@"; }
store=/var/lib/telquin/com-registry.ini

# Debian's own checks of the package: no error, no warning.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install.sh installs it)"
lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$work/lintian.out" 2>&1 ||
  { cat "$work/lintian.out"; fail "lintian reports errors or warnings (or did not run)"; }
pass "lintian: no errors, no warnings"

installed=1
$sudo apt-get install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
tr -d '\r' <"$store" | grep -x '@=/usr/lib/telquin/libTelquin.so' >/dev/null || fail "the package did not register Telquin in $store"
pass "installed and registered in $store"

# The licence as Debian reads it: a machine-readable copyright file whose
# paragraph for all files names Apache-2.0, with the text Debian ships.
copyright=/usr/share/doc/telquin/copyright
[ -f "$copyright" ] || fail "$copyright is missing"
head -n1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "$copyright is not in the machine-readable format"
awk -v RS= '/(^|\n)Files: \*(\n|$)/ && /\nLicense: Apache-2.0(\n|$)/ { found = 1 } END { exit !found }' "$copyright" ||
  { cat "$copyright"; fail "$copyright does not license all files under Apache-2.0"; }
grep -qF /usr/share/common-licenses/Apache-2.0 "$copyright" || fail "$copyright does not point at the licence text"
pass "copyright: all files under Apache-2.0"

if [ -x /usr/bin/telquin-monitor ]; then
  clean telquin-monitor --seconds 3 >"$work/client.out" 2>&1 || { cat "$work/client.out"; fail "telquin-monitor"; }
  [ "$(wc -l <"$work/client.out")" -ge 3 ] || { cat "$work/client.out"; fail "telquin-monitor showed no packets"; }
else
  clean telquin-demo >"$work/client.out" 2>&1 || { cat "$work/client.out"; fail "telquin-demo"; }
fi
pass "installed client runs: $(sed -n 2p "$work/client.out")"

# The viewer from the menu's command, offscreen: running with a provider when
# the server is mapped into it and the provider's driver copy exists.
if [ -x /usr/bin/Orvian ]; then
  exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/orvian.desktop)
  "${user_env[@]}" QT_QPA_PLATFORM=offscreen $exec_line >"$work/viewer.out" 2>&1 &
  viewer=$!
  running=0
  for _ in $(seq 50); do
    if grep -qF /usr/lib/telquin/libTelquin.so "/proc/$viewer/maps" 2>/dev/null &&
       compgen -G "$work/tmp/Zeb*.dll" >/dev/null; then running=1; break; fi
    sleep 0.1
  done
  kill "$viewer" 2>/dev/null || true
  wait "$viewer" 2>/dev/null || true
  [ $running -eq 1 ] || { cat "$work/viewer.out"; fail "the installed viewer did not create a provider"; }
  pass "installed viewer starts from its desktop entry with a provider"
fi

if [ -f /usr/lib/python3/dist-packages/telquin/__init__.py ]; then
  (cd "$work" && clean /usr/bin/python3 -c 'import telquin
with telquin.Provider() as p:
    print("Telquin", p.version)') >"$work/python.out" 2>&1 || { cat "$work/python.out"; fail "the Python client"; }
  pass "Python client runs: $(head -n1 "$work/python.out")"
fi

$sudo apt-get purge -y telquin >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
installed=0
if [ -f "$store" ] && tr -d '\r' <"$store" | grep -i telquin >/dev/null; then fail "the registration outlived the package"; fi
for left in /usr/lib/telquin /usr/lib/python3/dist-packages/telquin /usr/share/telquin /var/lib/telquin; do
  [ ! -e "$left" ] || fail "$left outlived the package"
done
pass "removed, with its machine registration"
