#!/usr/bin/env bash
# Makes the pictures of the README from a real run of the program in a
# virtual X display, on the simulated sound card with its 1 mH + 1.5 ohm
# component: it starts the program, clicks Start for a calibration and
# Continue for its open and load steps, clicks Start again for a measurement
# and takes the window's picture, then ends the program with SIGTERM (which
# closes it in order).
#
#   bash scripts/screenshot.sh            # default font size
#   SCALE=2 bash scripts/screenshot.sh    # the same at QT_SCALE_FACTOR=2
#
# Writes docs/window-calibration.png and docs/window-measurement.png (the
# window at 1600 x 1000), docs/window-maximized.png (the window filling a
# 1920 x 1200 screen) and docs/circuit.png (with SCALE=2:
# docs/window-measurement-2x.png only, 1600 x 1000 at twice the pixel ratio).
# The program runs from a copy in a temporary folder, so its settings file
# and mixer report stay there.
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
cp "$build/ui/vornik" "$work/vornik"
# The window opens at its smallest size first, which gives the layout scale
# of the fonts at hand; the script then makes it 1600 x 1000.
cat > "$work/vornik.ini" <<'EOF'
[Simulator]
Component=1mH + 1.5
Reference resistor=10

[Vornik]
Window left=0
Window top=0
Window width=1
Window height=1
EOF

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

# The smallest client area is 604 x 519 design units. The circuit panel
# (306 x 297) sits at the right edge just above the log, which is 44 units
# high plus a quarter of the height beyond the smallest; the start button's
# centre lies 42.5 units left of the right edge and 19.5 below the panel's
# top. Prints the panel's top, width and height and the button's centre.
panel() {
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  awk -v w="$WIDTH" -v h="$HEIGHT" -v k="$k" 'BEGIN {
    minh = int(519 * k + 0.5); log_h = int(44 * k + 0.5) + int((h - minh) * 0.25 + 0.5)
    top = h - log_h - int(297 * k + 0.5)
    printf "%d %d %d %d %d\n", top, 306 * k, 297 * k, w - 42.5 * k, top + 19.5 * k }'
}
click_start() {
  local top pw ph x y
  read -r top pw ph x y < <(panel)
  xdotool mousemove --window "$wid" "$x" "$y" click 1
}
# The calibration's Continue button (its open and load steps) is centred 36
# units left of the start button's centre and 153 below the panel's top.
click_continue() {
  local top pw ph x y
  read -r top pw ph x y < <(panel)
  x=$(awk -v x="$x" -v k="$k" 'BEGIN { printf "%d", x - 36 * k }')
  y=$(awk -v t="$top" -v k="$k" 'BEGIN { printf "%d", t + 153 * k }')
  xdotool mousemove --window "$wid" "$x" "$y" click 1
}

QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale "$work/vornik" > "$work/stdout.txt" 2>&1 &
prog_pid=$!
wid=$(xdotool search --sync --onlyvisible --name '^Vornik debug 2$' | head -n 1)
xdotool windowmove "$wid" 0 0
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$wid")"
k=$(awk -v w="$WIDTH" 'BEGIN { print w / 604 }')
xdotool windowsize "$wid" $((1600 * scale)) $((1000 * scale))
sleep 2 # the delayed start-up

mkdir -p docs
if [ "$scale" = 1 ]; then grab docs/window-calibration.png; fi
click_start # calibration: about five seconds at real time
sleep 8
click_continue # the open step (the simulated card opens its terminals)
sleep 4
click_continue # the load step, with the known resistor at R
sleep 4
click_start # measurement
sleep 5
if [ "$scale" = 1 ]; then
  grab docs/window-measurement.png
  read -r top pw ph x y < <(panel)
  # panel() ran in a subshell: the window's present width is read here again.
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xwd -silent -id "$wid" | xwdtopnm 2>/dev/null | pamcut -left $((WIDTH - pw)) -top "$top" \
    -width "$pw" -height "$ph" | pnmtopng > docs/circuit.png
  # The window maximised: it fills the whole screen, the arrangement stays.
  xdotool windowsize "$wid" 1920 1200
  sleep 3
  grab docs/window-maximized.png
else
  grab docs/window-measurement-2x.png
fi

kill -TERM "$prog_pid"
wait "$prog_pid" || true
prog_pid=""
echo "Pictures written to docs/."
