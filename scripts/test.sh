#!/usr/bin/env bash
# Sets up everything, builds, and runs every test: ctest itself starts the
# private servers the tests talk to (the test_servers_start fixture: a
# Mosquitto, a RabbitMQ node and a Kafka test cluster on loopback and free
# ports, stopped by PID after the last test that needs them), the lock
# analysis builds with clang, and the Debian package is checked.
#   bash scripts/test.sh [preset] [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true

bash scripts/build.sh "$preset"
# Lock annotations are only checked by clang; a missing lock fails here.
bash scripts/check_thread_safety.sh

ctest --preset "$preset" -j "$(nproc)" "$@"

# The Debian package: built from this tree, installed with apt-get, run as
# its service user against a private broker and the simulator, and removed
# (skipped, saying why, where packages cannot be installed).
bash scripts/check_package.sh "$preset"
