#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time. Not part of
# the test suite.
#   bash scripts/fuzz.sh [seconds per target (60)] [target...]
# Targets: coap (the CoAP codec), config (the start-configuration decoder),
# result (a script's result through decoding, coercion, scaling and range
# rules), coaps (the DTLS endpoint's record input: datagrams from several
# peers, handshakes, sessions and their bounds); all four by default.
# The committed seeds (<module>/fuzz/corpus) are read, never written; inputs
# the fuzzer finds go to build/fuzz/<target>/corpus, a crashing input to
# build/fuzz/<target>/crash-*. The exit status is non-zero when one crashed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(coap config result coaps)
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: bash scripts/fuzz.sh [seconds] [coap|config|result|coaps...]" >&2
  exit 2
fi
clang=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$clang" ]; then
  echo "fuzz: clang++ is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

entity_sources=(sdk/entity/dynamic.cc sdk/entity/float_text.cc sdk/entity/json.cc sdk/entity/json_writer.cc sdk/text/ascii.cc)

# Prints the sources and libraries of one target; the first word is its
# fuzzer source, the last its seed folder.
describe() {
  case $1 in
    coap) echo drivers/coap/mycoap/fuzz/parse_fuzzer.cc drivers/coap/mycoap/message.cc \
            drivers/coap/mycoap/internal/block_transfer.cc sdk/errors/error.cc -lfmt drivers/coap/mycoap/fuzz/corpus ;;
    config) echo drivers/coap/models/fuzz/config_fuzzer.cc drivers/coap/models/config.cc "${entity_sources[@]}" \
              sdk/errors/error.cc sdk/text/unicode.cc -lfmt drivers/coap/models/fuzz/corpus ;;
    result) echo drivers/coap/services/fuzz/result_fuzzer.cc drivers/coap/services/parse_result.cc \
              "${entity_sources[@]}" sdk/errors/error.cc sdk/text/unicode.cc sdk/decimal/decimal.cc \
              sdk/convert/convert_tag.cc sdk/numberx/convert.cc -lfmt -lgmpxx -lgmp \
              drivers/coap/services/fuzz/corpus ;;
    coaps) echo drivers/coap/mycoap/dtls/fuzz/engine_fuzzer.cc drivers/coap/mycoap/dtls/internal/engine.cc \
             drivers/coap/mycoap/dtls/internal/records.cc drivers/coap/mycoap/dtls/key_store.cc \
             drivers/coap/mycoap/address.cc drivers/coap/mycoap/message.cc sdk/errors/error.cc \
             -lssl -lcrypto -lfmt -labsl_raw_hash_set -labsl_hash -labsl_city -labsl_low_level_hash \
             drivers/coap/mycoap/dtls/fuzz/corpus ;;
    *) echo "fuzz: unknown target $1" >&2; return 1 ;;
  esac
}

status=0
for target in "${targets[@]}"; do
  read -r -a parts <<< "$(describe "$target")"
  seeds=${parts[-1]}
  unset 'parts[-1]'
  out=build/fuzz/$target
  mkdir -p "$out/corpus"
  echo "fuzz: building $target" >&2
  "$clang" -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$PWD" "${parts[@]}" -o "$out/fuzzer"
  # One job on one core: the machine is shared. Inputs are bounded by what
  # reaches each parser: a 1500-byte datagram, a start request's bytes, a
  # few datagrams of a DTLS exchange.
  max_len=1500
  [ "$target" = coap ] || max_len=8192
  echo "fuzz: running $target for ${seconds}s" >&2
  if ! "$out/fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "$seeds"; then
    echo "fuzz: $target found a failing input (see $out/)" >&2
    status=1
  fi
done
exit $status
