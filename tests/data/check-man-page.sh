#!/usr/bin/env bash
# Formats a manual page as man(1) would and fails on any warning of groff or man.
#
#   check-man-page.sh PAGE.1
set -euo pipefail
page=$1
warnings=$( { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" > /dev/null; } 2>&1 )
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings" >&2
  exit 1
fi
