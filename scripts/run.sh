#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it. Without a sound
# card the program runs on its simulated sound card.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

dir="$here/build/release"
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNIK_BUILD_TESTS=OFF \
      -DVORNIK_BUILD_BENCH=OFF
cmake --build "$dir" -j "$(nproc)" --target vornik

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the program in a virtual X display (xvfb-run)." >&2
  exec xvfb-run -a "$dir/ui/vornik" "$@"
fi
exec "$dir/ui/vornik" "$@"
