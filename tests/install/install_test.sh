#!/usr/bin/env bash
# Installs a built tree into temporary prefixes and runs what was installed
# with nothing of the build tree on any path: the machine registration the
# install made, the installed monitor (or demo), an example client built out of
# tree against the installed CMake and pkg-config files, a staged (DESTDIR)
# install, a moved installation, and unregistration.
#   tests/install/install_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: install_test.sh BUILD_DIR}")
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp"

fail() { echo "install test: FAILED: $*" >&2; exit 1; }
pass() { echo "install test: ok: $*"; }
# A user's environment: no build tree, no per-user registration, no overrides.
# The store is a profile file with CRLF line ends.
# grep reads to the end: with -q it may stop first and tr, cut off, fails the pipeline.
store_has() { tr -d '\r' <"$1" | grep -xF "$2" >/dev/null; }
user_env=(env -i HOME="$work/home" PATH=/usr/bin:/bin TMP="$work/tmp" LANG=C.UTF-8)
clean() { "${user_env[@]}" "$@"; }

sanitize=$(sed -n 's/^TELEMETRY_SANITIZE:BOOL=//p' "$build/CMakeCache.txt")
example_flags=()
if [ "$sanitize" = ON ]; then
  example_flags=(-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined)
  export ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0
fi

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
server=$(find "$prefix" -name libTelquin.so)
private=$(dirname "$server")
store=$prefix/var/lib/telquin/com-registry.ini
for f in "$private/libplatform.so" "$private/ZebDrv.dll" "$prefix/bin/regsvr" "$store" \
         "$prefix/share/man/man1/regsvr.1.gz" "$prefix/include/telquin/library/Telquin.h" \
         "$prefix/include/telquin/library/TelquinPacketInfo.h" "$prefix/include/telquin/library/TelquinCatalogue.h" \
         "$prefix/share/man/man5/telquin-catalogue.5.gz"; do
  [ -e "$f" ] || fail "$f is not installed"
done
store_has "$store" "@=$server" || fail "the machine store does not name $server"
pass "installed, registered in $store"

for f in "$prefix"/bin/* "$private"/*; do
  [ -f "$f" ] && [ "$(head -c4 "$f" | tail -c3)" = ELF ] || continue
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$f finds libraries in the build tree"
  fi
done
pass "no installed file looks into the build tree"

run_client() {  # the monitor for a few seconds, else the demo
  if [ -x "$prefix/bin/telquin-monitor" ]; then
    clean "$prefix/bin/telquin-monitor" --seconds 3 >"$work/client.out" 2>&1 || { cat "$work/client.out"; return 1; }
    # A header, then packets of the simulated network.
    [ "$(wc -l <"$work/client.out")" -ge 3 ] || { cat "$work/client.out"; echo "no packets"; return 1; }
  else
    clean "$prefix/bin/telquin-demo" >"$work/client.out" 2>&1 || { cat "$work/client.out"; return 1; }
    grep -q "^Telquin " "$work/client.out" || { cat "$work/client.out"; return 1; }
  fi
}
run_client || fail "the installed client does not run"
[ ! -e "$work/home/.local/share/com-registry.ini" ] || fail "a per-user store was needed"
pass "installed client runs from the machine registration: $(sed -n 2p "$work/client.out")"

# The viewer, on the offscreen platform: it is running with a provider when the
# server is mapped into it and the provider's private driver copy exists.
if [ -x "$prefix/bin/Orvian" ]; then
  [ -f "$private/Orvian.cjstyles" ] || fail "the skin is not beside the program"
  [ -f "$prefix/share/applications/orvian.desktop" ] || fail "no desktop entry"
  [ -f "$prefix/share/icons/hicolor/48x48/apps/orvian.png" ] || fail "no icon"
  [ -f "$prefix/share/icons/hicolor/scalable/apps/orvian.svg" ] || fail "no scalable icon"
  grep -q '^Categories=.*Science;' "$prefix/share/applications/orvian.desktop" || fail "the desktop entry's categories"
  metainfo=$prefix/share/metainfo/org.telquin.orvian.metainfo.xml
  [ -f "$metainfo" ] || fail "no AppStream description"
  if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$metainfo" >"$work/appstream.out" 2>&1 ||
      { cat "$work/appstream.out"; fail "appstreamcli does not accept $metainfo"; }
    if grep -q '^[EW]: ' "$work/appstream.out"; then cat "$work/appstream.out"; fail "appstreamcli warns about $metainfo"; fi
  else
    fail "appstreamcli is not installed (scripts/install.sh installs it)"
  fi
  "${user_env[@]}" QT_QPA_PLATFORM=offscreen "$prefix/bin/Orvian" >"$work/viewer.out" 2>&1 &
  viewer=$!
  running=0
  for _ in $(seq 50); do
    if grep -qF "$server" "/proc/$viewer/maps" 2>/dev/null && compgen -G "$work/tmp/Zeb*.dll" >/dev/null; then
      running=1
      break
    fi
    sleep 0.1
  done
  kill "$viewer" 2>/dev/null || true
  wait "$viewer" 2>/dev/null || true
  [ $running -eq 1 ] || { cat "$work/viewer.out"; fail "the installed viewer did not create a provider"; }
  pass "installed viewer starts with a provider, its skin, desktop entry, icons and AppStream description in place"
fi

python=$(dirname "$(find "$prefix" -path '*/telquin/__init__.py')")
(cd "$work" && clean PYTHONPATH="$(dirname "$python")" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import telquin
with telquin.Provider() as p:
    print("Telquin", p.version)') >"$work/python.out" 2>&1 || { cat "$work/python.out"; fail "the installed Python client"; }
pass "installed Python client creates a provider: $(cat "$work/python.out")"

cmake -S "$source/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" "${example_flags[@]}" \
  >"$work/example.log" 2>&1 && cmake --build "$work/example" >>"$work/example.log" 2>&1 ||
  { cat "$work/example.log"; fail "the example does not build against find_package(Telquin)"; }
clean "$work/example/telquin-version" | grep -q "^Telquin [0-9]" || fail "the CMake-built example does not run"
pc_dir=$(dirname "$(find "$prefix" -name telquin.pc)")
pc_flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs telquin)
# shellcheck disable=SC2086
c++ -std=c++20 ${example_flags[@]+${example_flags[0]#-DCMAKE_CXX_FLAGS=}} -o "$work/pc-example" \
  "$source/examples/main.cpp" $pc_flags || fail "the example does not build with pkg-config"
clean "$work/pc-example" | grep -q "^Telquin [0-9]" || fail "the pkg-config-built example does not run"
pass "example client builds out of tree with find_package and with pkg-config, and runs"

stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /opt/telquin >"$work/stage.log" ||
  { cat "$work/stage.log"; fail "staged install"; }
staged_store=$stage/opt/telquin/var/lib/telquin/com-registry.ini
store_has "$staged_store" "@=/opt/telquin/${private#"$prefix/"}/libTelquin.so" ||
  fail "the staged store does not name the final path"
! grep -qF "$stage" "$staged_store" || fail "the staged store names the staging folder"
pass "a staged install registers the final paths"

clean "$prefix/bin/regsvr" -u --system "$server" >/dev/null || fail "regsvr -u --system"
! grep -qi "Telquin" "$store" || fail "unregistering left entries in $store"
! clean "$prefix/bin/telquin-demo" >/dev/null 2>&1 || fail "the demo still runs after unregistering"
pass "regsvr -u --system removes the registration"

moved=$work/moved
mv "$prefix" "$moved"
clean "$moved/bin/regsvr" --system "${server/$prefix/$moved}" >/dev/null || fail "regsvr in a moved tree"
prefix=$moved
run_client || fail "a moved installation does not run"
pass "a moved installation registers and runs"
