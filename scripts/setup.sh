#!/usr/bin/env bash
# Installs every Debian package the driver, its tests, benchmarks and tools
# need. Safe to run again: packages already installed are skipped, and the
# package lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config git
  # platform link
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  # message queues
  libmosquitto-dev librabbitmq-dev librdkafka-dev
  # configuration, records, conversion, logging
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev zlib1g-dev libgmp-dev libabsl-dev
  # metrics and health over HTTP (prometheus-cpp brings civetweb)
  prometheus-cpp-dev libcivetweb-dev
  # subscription filters of the Kafka backend
  libre2-dev
  # the secure CoAP endpoint (DTLS with pre-shared keys)
  libssl-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # local brokers for runs and tests
  mosquitto mosquitto-clients rabbitmq-server
  # CoAP client for manual and end-to-end checks
  libcoap3-bin
  # Kafka client for checks against the test cluster from outside
  kcat
  # fuzzing, and the lock-annotation check (clang -Wthread-safety, python3
  # reads the compile commands)
  clang python3
)

missing=()
# Node.js and npm bundle the script libraries at build time. The machine's own
# Node.js is used when present; Debian's is installed only where none is.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: all packages present" >&2
fi

# The script engine's library (V8 inside Debian's libnode), unpacked into a
# private prefix when the system's own Node.js forbids installing it.
if [ -f "$(dirname "$0")/setup_libnode.sh" ]; then
  bash "$(dirname "$0")/setup_libnode.sh"
fi
