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

# The package's own start script for a RabbitMQ node (not the wrapper on the
# PATH, which switches to the rabbitmq user and its system-wide set-up).
rabbitmq_script() {
  local script
  script=$(dpkg -L rabbitmq-server 2>/dev/null | grep '/rabbitmq_server-[^/]*/sbin/rabbitmq-server$' | sort -V | tail -1)
  if [ -z "$script" ] || [ ! -x "$script" ]; then
    echo "rabbitmq-server is not installed (scripts/setup.sh installs it)" >&2
    return 1
  fi
  echo "$script"
}

# Starts a private RabbitMQ node in $1: its own HOME (and Erlang cookie),
# database, logs, configuration and node name, an epmd of its own, and every
# port (AMQP, distribution, epmd) a free one on 127.0.0.1. The user,
# password and virtual host are the node's defaults, set in its
# rabbitmq.conf. Sets RABBIT_PID (the start script, which stops the node in
# an orderly way on SIGTERM), RABBIT_NODE_PID (the node's VM),
# RABBIT_EPMD_PID, RABBIT_PORT, RABBIT_USER, RABBIT_PASSWORD, RABBIT_VHOST and
# returns once the node accepts AMQP connections (about 5 s). A port taken
# by someone else before the node binds it makes it exit; then other ports
# are tried.
start_rabbitmq() {
  local dir=$1 script attempt node dist_port log
  script=$(rabbitmq_script) || return 1
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  RABBIT_USER=${RABBIT_USER:-driver}
  RABBIT_PASSWORD=${RABBIT_PASSWORD:-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')}
  RABBIT_VHOST=${RABBIT_VHOST:-driver-test}
  echo '[].' > "$dir/enabled_plugins"
  : > "$dir/rabbitmq-env.conf"

  RABBIT_EPMD_PID=
  for attempt in 1 2 3 4 5; do
    RABBIT_EPMD_PORT=$(free_port)
    epmd -port "$RABBIT_EPMD_PORT" -address 127.0.0.1 >>"$dir/epmd.log" 2>&1 &
    RABBIT_EPMD_PID=$!
    if wait_port "$RABBIT_EPMD_PORT" 5 2>/dev/null && kill -0 "$RABBIT_EPMD_PID" 2>/dev/null; then break; fi
    stop_pid "$RABBIT_EPMD_PID"
    RABBIT_EPMD_PID=
  done
  if [ -z "$RABBIT_EPMD_PID" ]; then
    echo "epmd did not start" >&2
    return 1
  fi

  node="rabbit-test-$$-$RANDOM@localhost"
  log="$dir/log/$node.log"
  for attempt in 1 2 3; do
    RABBIT_PORT=$(free_port)
    dist_port=$(free_port)
    cat > "$dir/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$RABBIT_PORT
default_user = $RABBIT_USER
default_pass = $RABBIT_PASSWORD
default_vhost = $RABBIT_VHOST
loopback_users = none
CONF
    env HOME="$dir/home" \
      RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log" \
      RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf" RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config" \
      RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins" RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf" \
      RABBITMQ_PID_FILE="$dir/rabbitmq.pid" RABBITMQ_NODENAME="$node" \
      RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT="$RABBIT_PORT" RABBITMQ_DIST_PORT="$dist_port" \
      RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}" \
      ERL_EPMD_PORT="$RABBIT_EPMD_PORT" ERL_EPMD_ADDRESS=127.0.0.1 \
      "$script" >>"$dir/server.log" 2>&1 </dev/null &
    RABBIT_PID=$!
    # Its own log says when it listens on the port; an exit means it could not.
    for _ in $(seq 1 900); do
      if grep -q "started TCP listener on 127.0.0.1:$RABBIT_PORT" "$log" 2>/dev/null &&
        grep -q "Server startup complete" "$log" 2>/dev/null; then
        RABBIT_NODE_PID=$(cat "/proc/$RABBIT_PID/task/$RABBIT_PID/children" 2>/dev/null | awk '{print $1}')
        wait_port "$RABBIT_PORT" 20
        return
      fi
      kill -0 "$RABBIT_PID" 2>/dev/null || break
      sleep 0.1
    done
    stop_pid "$RABBIT_PID"
    echo "rabbitmq did not start on port $RABBIT_PORT (attempt $attempt)" >&2
  done
  tail -20 "$dir/server.log" >&2 || true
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

# Makes a private work folder ($work), starts a Mosquitto in it and
# arranges for everything listed in $pids to be stopped (by PID) and the
# folder removed when the calling script exits.
start_services() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap 'for pid in "${pids[@]}"; do stop_pid "$pid"; done; rm -rf "$work"' EXIT
  start_mosquitto "$work/mosquitto"
  pids+=("$MOSQUITTO_PID")
}

# Starts a private RabbitMQ node in $work (after start_services) and has it
# stopped with the rest. Only the tests need one; it takes about 5 s.
start_services_rabbitmq() {
  start_rabbitmq "$work/rabbitmq"
  # The node's VM after its start script, in case the script does not get
  # to stop it; epmd last.
  pids+=("$RABBIT_PID" $RABBIT_NODE_PID "$RABBIT_EPMD_PID")
}
