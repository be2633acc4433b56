#!/usr/bin/env bash
# Sets up everything, builds, starts the servers the tests talk to (all on
# loopback, free ports, stopped by PID at the end) and runs every test.
#   bash scripts/test.sh [preset] [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
preset=${1:-default}
shift || true

bash scripts/build.sh "$preset"
# Lock annotations are only checked by clang; a missing lock fails here.
bash scripts/check_thread_safety.sh "$preset"

start_services driver-test
start_services_rabbitmq
export DRIVER_TEST_MQTT_HOST=127.0.0.1 DRIVER_TEST_MQTT_PORT=$MQTT_PORT
export DRIVER_TEST_MQTT_USER=$MQTT_USER DRIVER_TEST_MQTT_PASSWORD=$MQTT_PASSWORD
export DRIVER_TEST_RABBIT_HOST=127.0.0.1 DRIVER_TEST_RABBIT_PORT=$RABBIT_PORT
export DRIVER_TEST_RABBIT_USER=$RABBIT_USER DRIVER_TEST_RABBIT_PASSWORD=$RABBIT_PASSWORD
export DRIVER_TEST_RABBIT_VHOST=$RABBIT_VHOST
start_kafka_mock "$work/kafka" "$preset"
pids+=("$KAFKA_MOCK_PID")
export DRIVER_TEST_KAFKA_BROKERS=$KAFKA_BROKERS

ctest --test-dir "build/$preset" --output-on-failure -j "$(nproc)" "$@"

# The Debian package: built from this tree, installed with apt-get, run as
# its service user against a private broker and the simulator, and removed
# (skipped, saying why, where packages cannot be installed).
bash scripts/check_package.sh "$preset"
