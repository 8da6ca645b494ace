#!/usr/bin/env bash
# Installs the Debian packages of one of two sets:
#
#   bash scripts/install-deps.sh run     building and running the programs (scripts/run.sh)
#   bash scripts/install-deps.sh test    that, and what the tests need (scripts/test.sh; the default)
#   bash scripts/install-deps.sh SET --simulate    prints apt's plan (apt-get -s) and installs nothing
#
# Neither set removes or replaces an installed package: apt-get runs with
# --no-remove, and a package that apt could only install by removing another
# is left out with a line that says so. Neither installs a sound server on a
# machine that has one. The ALSA tests run on a private server of the kind
# the machine already has (PulseAudio, PipeWire or both); only a machine with
# no sound server at all (a fresh CI machine) gets both, so that every ALSA
# test runs there. The test set says which the tests will use.
#
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

usage() {
  echo "usage: $0 [run|test] [--simulate]" >&2
  exit 2
}

set_name=test
simulate=0
for arg in "$@"; do
  case $arg in
    run | test) set_name=$arg ;;
    --simulate) simulate=1 ;;
    *) usage ;;
  esac
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Building and running: compiler, CMake, Ninja, Qt, QCustomPlot, ALSA, FFTW.
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libqt6opengl6-dev libgl-dev qt6-svg-dev
  libqcustomplot-dev libqcustomplot2.1-qt6
  libasound2-dev libfftw3-dev
)
# The tests, benchmarks, fuzz targets, the package check and the pictures.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev clang-format
  xvfb xauth alsa-utils sox
  xdotool x11-apps netpbm
  python3 python3-pyvisa python3-pyvisa-py
  dpkg-dev file desktop-file-utils appstream groff-base man-db
  clang libclang-rt-14-dev
)

has_pulse=0
has_pipewire=0
installed pulseaudio && has_pulse=1
for p in pipewire pipewire-bin pipewire-pulse wireplumber; do
  installed "$p" && has_pipewire=1
done

# The Default device of a sound server that speaks PulseAudio's protocol
# (PulseAudio itself, or PipeWire's pipewire-pulse) goes through ALSA's
# pulse plugin.
if [ $has_pulse = 1 ] || installed pipewire-pulse; then
  RUN_PACKAGES+=(libasound2-plugins)
fi

PACKAGES=("${RUN_PACKAGES[@]}")
if [ "$set_name" = test ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
  if [ $has_pulse = 0 ] && [ $has_pipewire = 0 ]; then
    # No sound server here: both private servers, so that every ALSA test runs.
    PACKAGES+=(pulseaudio pulseaudio-utils libasound2-plugins pipewire pipewire-bin wireplumber dbus-daemon)
    servers="a private PulseAudio and a private PipeWire (no sound server was installed)"
  else
    # Only the tools and plugins for the server kinds already here; the
    # other kind's server stays uninstalled.
    servers=""
    if [ $has_pulse = 1 ]; then
      PACKAGES+=(pulseaudio-utils libasound2-plugins)
      servers="a private PulseAudio"
    fi
    if installed pipewire-bin && installed wireplumber; then
      PACKAGES+=(dbus-daemon)
      servers="${servers:+$servers and }a private PipeWire"
    fi
    [ -n "$servers" ] || servers="no private server"
    if [ $has_pulse = 0 ]; then
      servers+=" (PulseAudio is not installed beside the PipeWire here: its tests skip)"
    elif ! installed pipewire-bin || ! installed wireplumber; then
      servers+=" (PipeWire is not installed beside the PulseAudio here: its tests skip)"
    fi
  fi
  echo "install-deps: the ALSA tests will run on $servers."
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! installed "$p" && [[ " ${missing[*]-} " != *" $p "* ]]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  [ $simulate = 1 ] && echo "install-deps: every package of the $set_name set is installed."
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
APT_OPTIONS=(-y --no-install-recommends --no-remove)
$SUDO apt-get update

# A package that apt could install only by removing (or replacing) an
# installed one is left out; the others go on.
if ! apt-get -s -qq install "${APT_OPTIONS[@]}" "${missing[@]}" >/dev/null 2>&1; then
  keep=()
  for p in "${missing[@]}"; do
    if apt-get -s -qq install "${APT_OPTIONS[@]}" "$p" >/dev/null 2>&1; then
      keep+=("$p")
    else
      echo "install-deps: $p is left out: apt cannot install it here without removing an installed package." >&2
    fi
  done
  missing=("${keep[@]}")
  [ ${#missing[@]} -gt 0 ] || exit 0
fi

if [ $simulate = 1 ]; then
  apt-get -s install "${APT_OPTIONS[@]}" "${missing[@]}"
  exit 0
fi
$SUDO apt-get install "${APT_OPTIONS[@]}" "${missing[@]}"
