#!/usr/bin/env bash
# Makes the pictures of the README from a real run of the program in a
# virtual X display, on the simulated sound card with its 1 mH + 1.5 ohm
# component: it starts the program, clicks Start for a calibration, clicks
# Start again for a measurement and takes the window's picture, then ends the
# program with SIGTERM (which closes it in order).
#
#   bash scripts/screenshot.sh            # default font size
#   SCALE=2 bash scripts/screenshot.sh    # the same at QT_SCALE_FACTOR=2
#
# Writes docs/window-calibration.png, docs/window-measurement.png and
# docs/circuit.png (with SCALE=2: docs/window-measurement-2x.png only).
# The program runs from a copy in a temporary folder, so its settings file
# and mixer report stay there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scale=${SCALE:-1}

bash scripts/install-deps.sh

build="$here/build/release"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNIK_BUILD_TESTS=OFF \
      -DVORNIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target vornik >/dev/null

work=$(mktemp -d)
cp "$build/ui/vornik" "$work/vornik"
cat > "$work/vornik.ini" <<'EOF'
[Simulator]
Component=1mH + 1.5
Reference resistor=10
EOF

display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 "$((1280 * scale))x$((900 * scale))x24" -nolisten tcp &
xvfb_pid=$!
prog_pid=""
cleanup() {
  [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale "$work/vornik" > "$work/stdout.txt" 2>&1 &
prog_pid=$!
wid=$(xdotool search --sync --onlyvisible --name '^Vornik debug 2$' | head -n 1)
xdotool windowmove "$wid" 0 0
sleep 2 # the delayed start-up

# The window's client area is 604 x 341 design units; the start button's
# centre lies 42.5 units left of the right edge and 19.5 below the top.
eval "$(xdotool getwindowgeometry --shell "$wid")"
k=$(awk -v w="$WIDTH" 'BEGIN { print w / 604 }')
click_start() {
  local x y
  x=$(awk -v w="$WIDTH" -v k="$k" 'BEGIN { printf "%d", w - 42.5 * k }')
  y=$(awk -v k="$k" 'BEGIN { printf "%d", 19.5 * k }')
  xdotool mousemove --window "$wid" "$x" "$y" click 1
}
grab() { xwd -silent -id "$wid" | xwdtopnm 2>/dev/null | pnmtopng > "$1"; }

mkdir -p docs
if [ "$scale" = 1 ]; then grab docs/window-calibration.png; fi
click_start # calibration: about five seconds at real time
sleep 8
click_start # measurement
sleep 4
if [ "$scale" = 1 ]; then
  grab docs/window-measurement.png
  # The drawing of the measuring circuit: the panel at the top right.
  pw=$(awk -v k="$k" 'BEGIN { printf "%d", 306 * k }')
  ph=$(awk -v k="$k" 'BEGIN { printf "%d", 297 * k }')
  xwd -silent -id "$wid" | xwdtopnm 2>/dev/null | pamcut -left $((WIDTH - pw)) -top 0 \
    -width "$pw" -height "$ph" | pnmtopng > docs/circuit.png
else
  grab docs/window-measurement-2x.png
fi

kill -TERM "$prog_pid"
wait "$prog_pid" || true
prog_pid=""
echo "Pictures written to docs/ (log of the run: settings and report were in $work)."
