#!/usr/bin/env bash
# Checks that a program's manual page describes exactly the options of its
# --help text: every option in the help's option lines has an entry in the
# page's OPTIONS section, and every entry there is still an option.
#
#   check-man-options.sh PROGRAM PAGE.1
set -euo pipefail
program=$1
page=$2

help=$("$program" --help)
# Option lines of the help begin with two blanks and a dash: "  -R, --reference OHMS".
from_help=$(printf '%s\n' "$help" | grep -E '^  +-' | grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' |
            tr -d ' ,' | sort -u)
# Entries of the page: the line after each .TP in the OPTIONS section.
from_page=$(sed -e 's/\\-/-/g' "$page" |
            awk '/^\.SH /{ inside = ($2 == "OPTIONS") } inside && tp { print; tp = 0 } /^\.TP/{ tp = 1 }' |
            grep -oE '(^|[ "])--?[A-Za-z][A-Za-z0-9-]*' | tr -d ' "' | sort -u)

if [ -z "$from_help" ]; then
  echo "$program --help lists no options" >&2
  exit 1
fi
missing=$(comm -23 <(printf '%s\n' "$from_help") <(printf '%s\n' "$from_page"))
stale=$(comm -13 <(printf '%s\n' "$from_help") <(printf '%s\n' "$from_page"))
status=0
if [ -n "$missing" ]; then
  echo "options of $program --help without an entry in $page:" $missing >&2
  status=1
fi
if [ -n "$stale" ]; then
  echo "entries of $page that $program --help does not know:" $stale >&2
  status=1
fi
exit $status
