#!/usr/bin/env bash
# Installs what is missing, builds vexa and runs it: scripts/run.sh [options...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh" "$top/build"
if [ $# -eq 0 ]; then
  # The default guest: Linux with a busybox shell on the serial console.
  # Ctrl-A x ends the emulator; "poweroff -f" in the guest does too.
  g="$top/.deps/guest"
  set -- -kernel "$g/vmlinuz-pc64" -initrd "$g/initrd-shell-pc64.img" \
         -append "console=ttyS0 quiet" -nographic
fi
exec "$top/build/vexa-pc64" "$@"
