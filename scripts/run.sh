#!/usr/bin/env bash
# Sets up everything, builds, starts a local Mosquitto (and, once it exists,
# the platform simulator) on free loopback ports and runs the driver with the
# example configuration in etc/. Ctrl-C stops it all.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

bash scripts/build.sh default driver-coap platform-simulator

work=$(mktemp -d /tmp/driver-run.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT

start_mosquitto "$work/mosquitto"
pids+=("$MOSQUITTO_PID")
echo "run: Mosquitto on 127.0.0.1:$MQTT_PORT (user $MQTT_USER)" >&2
driver_env=("MQ.MQTT.HOST=127.0.0.1" "MQ.MQTT.PORT=$MQTT_PORT" "MQ.MQTT.USERNAME=$MQTT_USER"
            "MQ.MQTT.PASSWORD=$MQTT_PASSWORD")

if [ -x build/default/tools/simulator/platform-simulator ]; then
  SIM_PORT=$(free_port)
  build/default/tools/simulator/platform-simulator --port "$SIM_PORT" --start tools/simulator/start.json &
  pids+=("$!")
  wait_port "$SIM_PORT" 20
  driver_env+=("DRIVERGRPC.HOST=127.0.0.1" "DRIVERGRPC.PORT=$SIM_PORT")
  echo "run: platform simulator on 127.0.0.1:$SIM_PORT" >&2
fi

echo "run: starting driver-coap (Ctrl-C to stop)" >&2
env "${driver_env[@]}" build/default/drivers/coap/main/driver-coap --config ./etc/ || true
