#!/usr/bin/env bash
# Installs what is missing, builds both programs and runs the whole test suite:
# everything in an optimised build, the unit tests again under ASan and UBSan.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh" "$top/build"
bash "$top/scripts/build.sh" "$top/build-asan" -DVEXA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Both passes run whatever the first gives; the script fails at the end if either did.
status=0
ctest --test-dir "$top/build" -j "$(nproc)" --output-on-failure || status=1
ctest --test-dir "$top/build-asan" -j "$(nproc)" --output-on-failure -L unit || status=1
exit $status
