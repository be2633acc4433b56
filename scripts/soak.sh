#!/usr/bin/env bash
# Soak: the driver under a steady CoAP load for a long while, its resident
# memory sampled as it goes. Prints the samples, the ACK/delivery balance and
# the growth of RSS from the end of the first minute to the end.
#   bash scripts/soak.sh [minutes (10)] [requests per second (5000)]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
minutes=${1:-10}
rate=${2:-5000}

bash scripts/build.sh default driver-coap platform-simulator coap-load >/dev/null
start_services driver-soak
source scripts/bench_lib.sh

start_driver 0 "$work/driver"
echo "soak: $minutes min at $rate requests/s, driver pid $DRIVER_PID" >&2
out=$("$bin/bench/coap/coap-load" --port "$DRIVER_COAP_PORT" --inflight 16 --rate "$rate" --warmup 0 \
      --seconds $((minutes * 60)) --sample 30 --watch "$DRIVER_PID" --topic 'data/bench/#' "${mqtt_args[@]}")
echo "$out"
stop_driver

python3 - <<PY
import re
samples = [(float(t), float(r)) for t, r in re.findall(r"t=(\d+)s pid \d+ RSS ([\d.]+) MiB", """$out""")]
steady = [r for t, r in samples if t >= 60] or [r for _, r in samples]
if steady:
    first, last, peak = steady[0], steady[-1], max(steady)
    print(f"soak: RSS {first:.1f} MiB after the first minute, {last:.1f} MiB at the end, peak {peak:.1f} MiB;"
          f" growth {100 * (last - first) / first:+.1f}%")
PY
