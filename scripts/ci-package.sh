#!/usr/bin/env bash
# Builds the Debian package from a build folder, installs it with apt-get,
# runs the installed programs from a folder outside the build tree (the
# headless program on the simulated card, the window program offscreen for a
# few seconds) and removes the package again.
#
#   scripts/ci-package.sh [BUILD_DIR]     (default build/normal, already built)
#
# Needs root or sudo (apt-get). The package is removed at the end, also when a
# check fails; a vornik package installed before is replaced and then removed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/normal}" && pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

fail() {
  echo "ci-package: $*" >&2
  exit 1
}

echo "=== package ==="
rm -f "$build"/package/vornik_*.deb
(cd "$build" && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log" >&2; fail "cpack failed"; }
debs=("$build"/package/vornik_*_amd64.deb)
[ -f "${debs[0]}" ] || fail "no vornik_<version>_amd64.deb in $build/package"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
echo "built $(basename "$deb")"

work=$(mktemp -d)
window=""
cleanup() {
  if [ -n "$window" ]; then
    kill "$window" 2> /dev/null || true
    sleep 1
    kill -KILL "$window" 2> /dev/null || true
  fi
  $SUDO apt-get remove -y vornik > "$work/remove.log" 2>&1 || cat "$work/remove.log" >&2
  rm -rf "$work"
}

# One install at a time on this machine (apt's own lock would make a second run
# fail). The programs started below do not inherit the lock (9>&-).
exec 9> /tmp/vornik-package.lock
flock -w 600 9 || fail "another package check holds /tmp/vornik-package.lock"
trap cleanup EXIT
cp "$deb" "$work/"
(cd "$work" && $SUDO apt-get install -y "./$(basename "$deb")" > install.log 2>&1) ||
  { cat "$work/install.log" >&2; fail "apt-get install failed"; }

for f in /usr/bin/vornik /usr/bin/vornik-measure /usr/share/applications/org.vornik.vornik.desktop \
         /usr/share/icons/hicolor/scalable/apps/org.vornik.vornik.svg \
         /usr/share/metainfo/org.vornik.vornik.metainfo.xml /usr/share/doc/vornik/README.md \
         /usr/share/doc/vornik/LICENSE; do
  [ -f "$f" ] || fail "the package did not install $f"
done
for page in vornik vornik-measure; do
  dpkg -L vornik | grep -qx "/usr/share/man/man1/$page.1.gz" || fail "the package has no manual page $page(1)"
done

# A user's session outside the build tree: its own home, the programs from PATH.
home="$work/home"
run="$work/run"
mkdir -p "$home" "$run" "$work/xdg-runtime"
chmod 700 "$work/xdg-runtime"
cd "$run"
user_env=(env -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$work/xdg-runtime" PATH=/usr/bin:/bin)
as_user() {
  "${user_env[@]}" "$@" 9>&-
}
[ "$(as_user sh -c 'command -v vornik-measure')" = /usr/bin/vornik-measure ] || fail "vornik-measure is not /usr/bin/vornik-measure on PATH"
[ "$(as_user vornik-measure --version)" = "vornik-measure $version" ] || fail "vornik-measure --version is not $version"

echo "=== installed vornik-measure ==="
status=0
as_user vornik-measure --sim "1mH + 1.5" --sim-card ideal --displays 2 > "$work/measure.out" 2> "$work/measure.err" || status=$?
cat "$work/measure.out"
if [ "$status" -ne 0 ]; then
  tail -20 "$work/measure.err" >&2
  fail "vornik-measure exited with $status"
fi
[ "$(grep -c '^Display [0-9]*:' "$work/measure.out")" -eq 2 ] || fail "vornik-measure did not print 2 displays"
# "Lx= 1E3 µH (0.000999992 H)  Rs= 1.5 Ohm  Q= 6.55  at 1.56 kHz": within 1 % of 1 mH and 1.5 ohm.
python3 - "$work/measure.out" <<'EOF' || fail "vornik-measure's readings are not those of 1 mH + 1.5 ohm"
import re, sys
fits = re.findall(r"^Lx= .*\(([-0-9.eE+]+) H\)\s+Rs= ([-0-9.eE+]+) Ohm", open(sys.argv[1]).read(), re.M)
assert len(fits) == 2, fits
for l, rs in fits:
    assert abs(float(l) / 1e-3 - 1) < 0.01, l
    assert abs(float(rs) / 1.5 - 1) < 0.01, rs
EOF

echo "=== installed vornik, offscreen ==="
config="$home/.config/vornik"
# Started without a function or subshell around it, so that $! is the program itself.
"${user_env[@]}" QT_QPA_PLATFORM=offscreen vornik > "$work/window.out" 2>&1 9>&- &
window=$!
# The mixer report is the first thing the start-up writes. A close request that
# arrives during the start-up waits for it to end, and the settings are written
# only when both channels were made, so the settings checked below show that the
# start-up ran to its end; nothing needs to be waited for beyond the report.
for _ in $(seq 300); do
  [ -s "$config/vornik.txt" ] && break
  kill -0 "$window" 2> /dev/null || break
  sleep 0.1
done
[ -s "$config/vornik.txt" ] || { cat "$work/window.out" >&2; fail "vornik wrote no mixer report to $config/vornik.txt within 30 s"; }
# Then it must go on running by itself for a few seconds, idle as a user finds it.
for _ in $(seq 30); do
  kill -0 "$window" 2> /dev/null || { cat "$work/window.out" >&2; fail "vornik ended by itself"; }
  sleep 0.1
done
kill -TERM "$window"
status=0
wait "$window" || status=$?
window=""
if [ "$status" -ne 0 ]; then
  cat "$work/window.out" >&2
  fail "vornik exited with $status after SIGTERM"
fi
# SIGTERM closes in order: the settings are written on the way out.
[ -s "$config/vornik.txt" ] || fail "vornik wrote no mixer report to $config/vornik.txt"
grep -q '^\[Vornik\]' "$config/vornik.ini" 2> /dev/null || fail "vornik wrote no settings to $config/vornik.ini"
for key in Output SourceOut Input SourceIn "Reference resistor" "Swap L<->R" "Run mode"; do
  grep -q "^$key=" "$config/vornik.ini" || fail "the settings file lacks the key $key"
done
for f in /usr/bin/vornik.ini /usr/bin/vornik.txt /usr/bin/vornik-measure.ini; do
  [ ! -e "$f" ] || fail "an installed program wrote $f"
done
echo "vornik started, wrote $config/vornik.txt and, closing on SIGTERM, $config/vornik.ini"

cd "$here"
cleanup
trap - EXIT
[ ! -e /usr/bin/vornik ] || fail "apt-get remove left /usr/bin/vornik"
echo "package installed, run and removed"
