#!/usr/bin/env bash
# Installs dependencies, then configures and builds one preset (default:
# "default"; also "debug", "asan", "tsan"), optionally only some targets.
#   bash scripts/build.sh [preset] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
if (($#)); then
  cmake --build --preset "$preset" -j "$(nproc)" --target "$@"
else
  cmake --build --preset "$preset" -j "$(nproc)"
fi
