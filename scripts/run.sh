#!/usr/bin/env bash
# Installs what is missing, builds vexa and runs it: scripts/run.sh [options...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh" "$top/build"
if [ $# -eq 0 ]; then
  # No guest boots yet: show what the program offers.
  "$top/build/vexa-pc64" -h
  exec "$top/build/vexa-pc64" -M '?'
fi
exec "$top/build/vexa-pc64" "$@"
