#!/usr/bin/env bash
# Sets up everything, builds, starts a local Mosquitto and the platform
# simulator on free loopback ports and runs the driver with the example
# configuration in etc/ against them. Ctrl-C stops it all.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

bash scripts/build.sh default driver-coap platform-simulator

start_services driver-run
echo "run: Mosquitto on 127.0.0.1:$MQTT_PORT (user $MQTT_USER)" >&2
driver_env=("MQ.MQTT.HOST=127.0.0.1" "MQ.MQTT.PORT=$MQTT_PORT" "MQ.MQTT.USERNAME=$MQTT_USER"
            "MQ.MQTT.PASSWORD=$MQTT_PASSWORD")

SIM_PORT=$(free_port)
build/default/tools/simulator/platform-simulator --port "$SIM_PORT" --start tools/simulator/start.json &
pids+=("$!")
wait_port "$SIM_PORT" 20
driver_env+=("DRIVERGRPC.HOST=127.0.0.1" "DRIVERGRPC.PORT=$SIM_PORT")
echo "run: platform simulator on 127.0.0.1:$SIM_PORT (its events are the JSON lines)" >&2

coap_port=${COAP_PORT:-5683}
driver_env+=("COAP.PORT=$coap_port")
payload='{"id":"sensor-1","device":{"tags":[{"id":"temp","value":215},{"id":"hum","value":40.5}]}}'
cat >&2 <<HINT
run: starting driver-coap, CoAP on udp/$coap_port (Ctrl-C to stop). From another terminal:
  mosquitto_sub -h 127.0.0.1 -p $MQTT_PORT -u $MQTT_USER -P $MQTT_PASSWORD -t 'data/#' -v
  coap-client-notls -m post -e '$payload' coap://127.0.0.1:$coap_port/sensors
HINT
env "${driver_env[@]}" build/default/drivers/coap/main/driver-coap --config ./etc/ || true
