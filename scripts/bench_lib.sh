# Helpers shared by the benchmark and soak scripts. Source it after
# scripts/lib.sh and start_services; it expects $work, $pids and the
# MQTT_* variables those set.

bin=build/default

# The example start configuration as production runs it: without the
# platform's debug switch, which logs every point.
start_config=$work/start.json
python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); c["debug"]=False; json.dump(c,open(sys.argv[2],"w"))' \
  tools/simulator/start.json "$start_config"

mqtt_args=(--mqtt "127.0.0.1:$MQTT_PORT" --mqtt-user "$MQTT_USER" --mqtt-password "$MQTT_PASSWORD")

# Waits for "<what> listening on <addr>:<port>" in file $1 written by
# process $2; prints the port.
listening_port() {
  local file=$1 pid=$2
  for _ in $(seq 1 300); do
    local line
    line=$(grep -aoE "coap(-ceiling)?: listening on [^ ]*:[0-9]*" "$file" | head -1 || true)
    if [ -n "$line" ]; then
      echo "${line##*:}"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: no listening line in $file" >&2
  cat "$file" >&2
  return 1
}

# True once the server on CoAP port $1 acknowledges a request.
coap_ready() {
  local out
  out=$("$bin/bench/coap/coap-load" --port "$1" --inflight 1 --rate 20 --warmup 0 --seconds 0.2 --timeout 0.5 2>/dev/null |
        grep '^RESULT' || true)
  [[ $out =~ acks=([0-9]+) ]] && ((BASH_REMATCH[1] > 0))
}

# Starts the simulator with the start configuration and the driver at QoS
# $1 (folder $2); waits until its routes serve. Sets DRIVER_PID, SIM_PID and
# DRIVER_COAP_PORT.
start_driver() {
  local qos=$1 dir=$2
  mkdir -p "$dir/etc"
  printf 'serviceId: bench\ndriver:\n  id: driver-coap\n  name: CoAP\nlog:\n  level: 4\n  format: text\n' \
    > "$dir/etc/config.yaml"
  local sim_port
  sim_port=$(free_port)
  "$bin/tools/simulator/platform-simulator" --port "$sim_port" --start "$start_config" \
    > "$dir/simulator.log" 2>&1 &
  SIM_PID=$!
  pids+=("$SIM_PID")
  wait_port "$sim_port" 20
  env MQ.MQTT.HOST=127.0.0.1 MQ.MQTT.PORT="$MQTT_PORT" MQ.MQTT.USERNAME="$MQTT_USER" \
      MQ.MQTT.PASSWORD="$MQTT_PASSWORD" MQ.MQTT.QOS="$qos" DRIVERGRPC.HOST=127.0.0.1 \
      DRIVERGRPC.PORT="$sim_port" PROJECT=bench COAP.PORT=0 COAP.DTLS.PORT=0 METRICS.LISTEN=127.0.0.1:0 ${DRIVER_EXTRA_ENV:-} \
      "$PWD/$bin/drivers/coap/main/driver-coap" --config "$dir/etc/" > "$dir/driver.log" 2>&1 &
  DRIVER_PID=$!
  pids+=("$DRIVER_PID")
  DRIVER_COAP_PORT=$(listening_port "$dir/driver.log" "$DRIVER_PID")
  for _ in $(seq 1 100); do
    if coap_ready "$DRIVER_COAP_PORT"; then return 0; fi
    sleep 0.1
  done
  echo "bench: the driver's routes never served" >&2
  return 1
}

stop_driver() {
  stop_pid "$DRIVER_PID"
  stop_pid "$SIM_PID"
}
