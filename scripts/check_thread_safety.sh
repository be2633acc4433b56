#!/usr/bin/env bash
# Checks the lock annotations (ABSL_GUARDED_BY and friends) of our code
# with clang's -Wthread-safety: builds the thread-safety preset (clang, the
# analysis's findings errors, every module, the driver and the tools at -O0,
# with ccache when it is installed; the tests and benchmarks are left out,
# which halves the build), then runs that preset's one test, the probe
# that shows the analysis rejects a read of guarded state without its lock.
# GCC ignores the annotations, so without this nothing would notice a
# missing lock.
#   bash scripts/check_thread_safety.sh
set -euo pipefail
cd "$(dirname "$0")/.."
clang=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$clang" ]; then
  echo "check_thread_safety: clang++ is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
config=(-DCMAKE_CXX_COMPILER="$clang" -DCMAKE_C_COMPILER="${clang/clang++/clang}")
if command -v ccache >/dev/null 2>&1; then
  config+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake --preset thread-safety "${config[@]}" >/dev/null
if ! cmake --build --preset thread-safety -j "$(nproc)"; then
  echo "check_thread_safety: the clang build failed: lock annotations violated (see above)" >&2
  exit 1
fi
if ! ctest --preset thread-safety; then
  echo "check_thread_safety: the probe failed: the lock analysis cannot fail, so its silence proves nothing" >&2
  exit 1
fi
echo "check_thread_safety: clean" >&2
