#!/usr/bin/env bash
# Fails when a C++ source or header tracked by git differs from .clang-format,
# and names each such file. clang-format -i FILE fixes one.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
while IFS= read -r -d '' f; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f (clang-format -i $f)"
    status=1
  fi
done < <(git ls-files -z '*.cpp' '*.h')
if [ $status -eq 0 ]; then echo "format: every C++ file matches .clang-format"; fi
exit $status
