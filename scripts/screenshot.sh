#!/usr/bin/env bash
# Makes the pictures of the README from real runs of the program in a
# virtual X display, on the simulated sound card: it starts the program,
# takes the empty window, clicks Start for a calibration and Continue for its
# open and load steps, clicks Start again for a measurement and takes the
# window's picture, then ends the program with SIGTERM (which closes it in
# order). It does so once with the 1 mH + 1.5 ohm component and once with a
# 10 uF capacitor.
#
#   bash scripts/screenshot.sh            # default font size
#   SCALE=2 bash scripts/screenshot.sh    # the same at QT_SCALE_FACTOR=2
#
# Writes docs/window-calibration.png (the window before the first reading)
# and docs/window-measurement.png (the window at 1600 x 1000),
# docs/window-maximized.png (the window filling a 1920 x 1200 screen),
# docs/circuit.png (the drawing) and docs/readout-capacitor.png (the readout
# of the capacitor); with SCALE=2: docs/window-measurement-2x.png (1600 x 1000
# at twice the pixel ratio) and docs/readout-capacitor-2x.png. The program
# runs from a copy in a temporary folder, so its settings file and mixer
# report stay there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scale=${SCALE:-1}

bash scripts/install-deps.sh test

build="$here/build/release"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNIK_BUILD_TESTS=OFF \
      -DVORNIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target vornik >/dev/null

work=$(mktemp -d)
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 "$((1920 * scale))x$((1200 * scale))x24" -nolisten tcp &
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

grab() { xwd -silent -id "$wid" | xwdtopnm 2>/dev/null | pnmtopng > "$1"; }
# grab_part LEFT TOP WIDTH HEIGHT FILE
grab_part() {
  xwd -silent -id "$wid" | xwdtopnm 2>/dev/null | pamcut -left "$1" -top "$2" -width "$3" \
    -height "$4" | pnmtopng > "$5"
}

# The smallest client area is 604 x 519 design units. The circuit panel
# (306 x 297) sits at the right edge just above the log, which is 44 units
# high plus a quarter of the height beyond the smallest; the readout fills
# the room above the panel; the start button's centre lies 42.5 units left
# of the right edge and 19.5 below the panel's top. Prints the panel's top,
# width and height, the button's centre and the window's width.
panel() {
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  awk -v w="$WIDTH" -v h="$HEIGHT" -v k="$k" 'BEGIN {
    minh = int(519 * k + 0.5); log_h = int(44 * k + 0.5) + int((h - minh) * 0.25 + 0.5)
    top = h - log_h - int(297 * k + 0.5)
    printf "%d %d %d %d %d %d\n", top, 306 * k, 297 * k, w - 42.5 * k, top + 19.5 * k, w }'
}
click_start() {
  local top pw ph x y w
  read -r top pw ph x y w < <(panel)
  xdotool mousemove --window "$wid" "$x" "$y" click 1
}
# The calibration's Continue button (its open and load steps) is centred 36
# units left of the start button's centre and 153 below the panel's top.
click_continue() {
  local top pw ph x y w
  read -r top pw ph x y w < <(panel)
  x=$(awk -v x="$x" -v k="$k" 'BEGIN { printf "%d", x - 36 * k }')
  y=$(awk -v t="$top" -v k="$k" 'BEGIN { printf "%d", t + 153 * k }')
  xdotool mousemove --window "$wid" "$x" "$y" click 1
}

# start COMPONENT: starts the program on the simulated card with COMPONENT
# as Zx, the window at 1600 x 1000 (in pixels of the scale) once its
# start-up is done.
runs=0
start() {
  runs=$((runs + 1))
  local dir="$work/$runs"
  mkdir -p "$dir"
  cp "$build/ui/vornik" "$dir/vornik"
  # The window opens at its smallest size first, which gives the layout
  # scale of the fonts at hand.
  cat > "$dir/vornik.ini" <<EOF
[Simulator]
Component=$1
Reference resistor=10

[Vornik]
Window left=0
Window top=0
Window width=1
Window height=1
EOF
  QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale "$dir/vornik" > "$dir/stdout.txt" 2>&1 &
  prog_pid=$!
  wid=$(xdotool search --sync --onlyvisible --name '^Vornik debug 2$' | head -n 1)
  xdotool windowmove "$wid" 0 0
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  k=$(awk -v w="$WIDTH" 'BEGIN { print w / 604 }')
  xdotool windowsize "$wid" $((1600 * scale)) $((1000 * scale))
  sleep 2 # the delayed start-up
}
calibrate_and_measure() {
  click_start # calibration: about five seconds at real time
  sleep 8
  click_continue # the open step (the simulated card opens its terminals)
  sleep 4
  click_continue # the load step, with the known resistor at R
  sleep 4
  click_start # measurement
  sleep 5
}
stop() {
  kill -TERM "$prog_pid"
  wait "$prog_pid" || true
  prog_pid=""
}

mkdir -p docs
suffix=""
[ "$scale" = 1 ] || suffix="-${scale}x"

start "1mH + 1.5"
if [ "$scale" = 1 ]; then grab docs/window-calibration.png; fi
calibrate_and_measure
if [ "$scale" = 1 ]; then
  grab docs/window-measurement.png
  read -r top pw ph x y w < <(panel)
  grab_part $((w - pw)) "$top" "$pw" "$ph" docs/circuit.png
  # The window maximised: it fills the whole screen, the arrangement stays.
  xdotool windowsize "$wid" 1920 1200
  sleep 3
  grab docs/window-maximized.png
else
  grab "docs/window-measurement$suffix.png"
fi
stop

# The readout of a capacitor, the room above the drawing.
start "10uF + 0.05"
calibrate_and_measure
read -r top pw ph x y w < <(panel)
grab_part $((w - pw)) 0 "$pw" "$top" "docs/readout-capacitor$suffix.png"
stop
echo "Pictures written to docs/."
