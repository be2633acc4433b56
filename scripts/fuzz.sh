#!/usr/bin/env bash
# Builds the fuzz targets with the fuzz preset (clang: libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer over the module libraries
# they link) and runs each for a bounded time. Not part of the test suite.
#   bash scripts/fuzz.sh [seconds per target (60)] [target...]
# Targets: coap (the CoAP codec), config (the start-configuration decoder),
# result (a script's result through decoding, coercion, scaling and range
# rules), coaps (the DTLS endpoint's record input: datagrams from several
# peers, handshakes, sessions and their bounds); all of them by default.
# Each is a CMake target <target>-fuzzer (driver_fuzzer in its module's
# CMakeLists.txt) built into build/fuzz/fuzzers.
# The committed seeds (<module>/fuzz/corpus) are read, never written; inputs
# the fuzzer finds go to build/fuzz/<target>/corpus, a crashing input to
# build/fuzz/<target>/crash-*. The exit status is non-zero when one crashed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: bash scripts/fuzz.sh [seconds] [coap|config|result|coaps...]" >&2
  exit 2
fi
clang=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$clang" ]; then
  echo "fuzz: clang++ is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
config=(-DCMAKE_CXX_COMPILER="$clang" -DCMAKE_C_COMPILER="${clang/clang++/clang}")
if command -v ccache >/dev/null 2>&1; then
  config+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake --preset fuzz "${config[@]}" >/dev/null

# Configuring names each target's seed folder in build/fuzz/fuzzers/<target>.corpus.
fuzzers=build/fuzz/fuzzers
targets=("$@")
if ((${#targets[@]} == 0)); then
  for corpus in "$fuzzers"/*.corpus; do
    name=${corpus##*/}
    targets+=("${name%.corpus}")
  done
fi
for target in "${targets[@]}"; do
  if [ ! -f "$fuzzers/$target.corpus" ]; then
    echo "fuzz: unknown target $target" >&2
    exit 2
  fi
done

echo "fuzz: building ${targets[*]}" >&2
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/%/-fuzzer}"

status=0
for target in "${targets[@]}"; do
  seeds=$(cat "$fuzzers/$target.corpus")
  out=build/fuzz/$target
  mkdir -p "$out/corpus"
  # One job on one core: the machine is shared. Inputs are bounded by what
  # reaches each parser: a 1500-byte datagram, a start request's bytes, a
  # few datagrams of a DTLS exchange.
  max_len=1500
  [ "$target" = coap ] || max_len=8192
  echo "fuzz: running $target for ${seconds}s" >&2
  if ! "$fuzzers/$target-fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "$seeds"; then
    echo "fuzz: $target found a failing input (see $out/)" >&2
    status=1
  fi
done
exit $status
