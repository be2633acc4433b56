#!/usr/bin/env bash
# Builds the CoAP codec's fuzz target with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs it for a bounded time. Not part of
# the test suite.
#   bash scripts/fuzz.sh [seconds]   (default 60)
# The committed seeds (drivers/coap/mycoap/fuzz/corpus) are read, never
# written; inputs the fuzzer finds go to build/fuzz/corpus, a crashing input
# to build/fuzz/crash-*. The exit status is non-zero when it found one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: bash scripts/fuzz.sh [seconds]" >&2
  exit 2
fi
clang=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$clang" ]; then
  echo "fuzz: clang++ is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

out=build/fuzz
mkdir -p "$out/corpus"
"$clang" -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$PWD" \
  drivers/coap/mycoap/fuzz/parse_fuzzer.cc \
  drivers/coap/mycoap/message.cc \
  sdk/errors/error.cc \
  -lfmt -o "$out/parse_fuzzer"

# One job on one core: the machine is shared. Datagrams longer than the
# listener's 1500-byte buffer never reach the parser.
"$out/parse_fuzzer" \
  -max_total_time="$seconds" -max_len=1500 -print_final_stats=1 \
  -artifact_prefix="$out/" \
  "$out/corpus" drivers/coap/mycoap/fuzz/corpus
