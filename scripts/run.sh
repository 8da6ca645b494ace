#!/usr/bin/env bash
# Installs what is needed, builds both programs (the window program vornik and
# the headless vornik-measure) and starts the window program. Without a sound
# card the program runs on its simulated sound card. Without a display it
# starts nothing and says how to measure headless instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh run

dir="$here/build/release"
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNIK_BUILD_TESTS=OFF \
      -DVORNIK_BUILD_BENCH=OFF
cmake --build "$dir" -j "$(nproc)" --target vornik vornik-measure

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): measure headless with $dir/tools/vornik-measure (--help lists its options; try --sim \"1mH + 1.5\"), or run the window in a virtual display on purpose: xvfb-run -a $dir/ui/vornik" >&2
  exit 1
fi
exec "$dir/ui/vornik" "$@"
