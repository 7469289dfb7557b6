#!/usr/bin/env bash
# Fails, listing the files, when a C++ source differs from .clang-format: every tracked one
# and every new one not yet added (untracked and not ignored).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is missing: scripts/setup.sh installs it" >&2; exit 1; }
if git rev-parse --git-dir >/dev/null 2>&1; then
  list() { git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h'; }
else
  list() { find native tests fuzz bench pagelift \( -name '*.cpp' -o -name '*.h' \) -print0; }
fi
unformatted=$(list | xargs -0 -n 40 -P "$(nproc)" clang-format --dry-run 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$unformatted" ]; then
  echo "These files differ from .clang-format (run clang-format -i on them):"
  echo "$unformatted"
  exit 1
fi
echo "formatting: every source, tracked or new, matches .clang-format"
