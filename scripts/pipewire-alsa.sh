#!/usr/bin/env bash
# Unpacks PipeWire's two ALSA plugins into the folder DEST (default
# build/pipewire-alsa) for the ALSA tests' private PipeWire. The package
# (pipewire-alsa) cannot be installed beside pulseaudio, so it is only
# downloaded and unpacked; ALSA loads the plugins from a private
# configuration. Does nothing when DEST already holds them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$here/build/pipewire-alsa}
plugins=(libasound_module_pcm_pipewire.so libasound_module_ctl_pipewire.so)

have_all() {
  for p in "${plugins[@]}"; do [ -f "$dest/$p" ] || return 1; done
}
have_all && exit 0

mkdir -p "$dest"
exec 9>"$dest/.lock"
flock 9
have_all && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The version that matches the installed pipewire, so that the plugins
# speak its protocol.
version=$(dpkg-query -W -f='${Version}' pipewire-bin 2>/dev/null || true)
cd "$work"
if [ -n "$version" ]; then
  apt-get download "pipewire-alsa=$version" >/dev/null 2>&1 || apt-get download pipewire-alsa >/dev/null
else
  apt-get download pipewire-alsa >/dev/null
fi
dpkg-deb -x pipewire-alsa_*.deb root
for p in "${plugins[@]}"; do
  found=$(find root -name "$p" -type f | head -n 1)
  [ -n "$found" ] || { echo "pipewire-alsa.sh: $p not in the package" >&2; exit 1; }
  cp "$found" "$dest/$p.tmp"
  mv "$dest/$p.tmp" "$dest/$p"
done
