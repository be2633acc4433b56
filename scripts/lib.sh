# Shared helpers for the run and test scripts. Source it; do not run it.

# Prints a TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Waits until something accepts TCP connections on 127.0.0.1:$1 (at most $2 s).
wait_port() {
  local port=$1 limit=${2:-20}
  for _ in $(seq 1 $((limit * 10))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$port after ${limit}s" >&2
  return 1
}

# Starts a private Mosquitto on a free loopback port with a password file.
# Sets MOSQUITTO_PID, MQTT_PORT, MQTT_USER, MQTT_PASSWORD. A port taken by
# someone else between the probe and Mosquitto's bind makes it exit; then
# another port is tried.
start_mosquitto() {
  local dir=$1 attempt
  mkdir -p "$dir"
  MQTT_USER=${MQTT_USER:-admin}
  MQTT_PASSWORD=${MQTT_PASSWORD:-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')}
  : > "$dir/passwd"
  mosquitto_passwd -b "$dir/passwd" "$MQTT_USER" "$MQTT_PASSWORD"
  chmod 0700 "$dir/passwd" 2>/dev/null || true
  for attempt in 1 2 3 4 5; do
    MQTT_PORT=$(free_port)
    : > "$dir/mosquitto.log"
    cat > "$dir/mosquitto.conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous false
password_file $dir/passwd
persistence false
user $(id -un)
log_dest file $dir/mosquitto.log
CONF
    mosquitto -c "$dir/mosquitto.conf" 2>>"$dir/mosquitto.err" &
    MOSQUITTO_PID=$!
    # Its own log says when it holds the port; an exit means it could not.
    for _ in $(seq 1 200); do
      if grep -q "listen socket on port $MQTT_PORT" "$dir/mosquitto.log" 2>/dev/null; then
        wait_port "$MQTT_PORT" 20
        return
      fi
      kill -0 "$MOSQUITTO_PID" 2>/dev/null || break
      sleep 0.1
    done
    stop_pid "$MOSQUITTO_PID"
    echo "mosquitto did not start on port $MQTT_PORT (attempt $attempt)" >&2
  done
  cat "$dir/mosquitto.err" >&2 || true
  return 1
}

# Starts the Kafka-protocol test cluster (tools/kafka_mock, built in
# build/$preset) in $dir: its brokers listen on loopback ports they pick
# themselves. Sets KAFKA_MOCK_PID and KAFKA_BROKERS ("127.0.0.1:port,...").
# Not a Kafka broker: production runs against a real Kafka cluster.
start_kafka_mock() {
  local dir=$1 preset=${2:-default}
  local bin="build/$preset/tools/kafka_mock/kafka-mock"
  if [ ! -x "$bin" ]; then
    echo "$bin is missing; build the preset first" >&2
    return 1
  fi
  mkdir -p "$dir"
  rm -f "$dir/bootstrap"
  "$bin" "$dir/bootstrap" 2>>"$dir/kafka-mock.err" &
  KAFKA_MOCK_PID=$!
  for _ in $(seq 1 200); do
    if [ -s "$dir/bootstrap" ]; then
      KAFKA_BROKERS=$(cat "$dir/bootstrap")
      wait_port "${KAFKA_BROKERS##*:}" 20
      return
    fi
    kill -0 "$KAFKA_MOCK_PID" 2>/dev/null || break
    sleep 0.1
  done
  stop_pid "$KAFKA_MOCK_PID"
  cat "$dir/kafka-mock.err" >&2 || true
  echo "kafka-mock did not start" >&2
  return 1
}

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# Makes a private work folder ($work), starts a Mosquitto in it and arranges
# for everything listed in $pids to be stopped (by PID) and the folder
# removed when the calling script exits.
start_services() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap 'for pid in "${pids[@]}"; do stop_pid "$pid"; done; rm -rf "$work"' EXIT
  start_mosquitto "$work/mosquitto"
  pids+=("$MOSQUITTO_PID")
}
