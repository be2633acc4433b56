#!/usr/bin/env bash
# Installs dependencies, then configures and builds one preset (default:
# "default"; also "debug", "asan", "tsan").
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
