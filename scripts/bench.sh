#!/usr/bin/env bash
# The end-to-end CoAP benchmark, in one go on one private Mosquitto:
#   1. the ceiling (bench/coap/coap_ceiling.cc: fixed ACK, raw payload to
#      MQTT at QoS 0) at N = 1, 16, 64 confirmable requests in flight;
#   2. the driver with the simulator's example start configuration (default
#      parse script, a table with scaling and a range rule), at QoS 0 and
#      then at QoS 1, at the same N; and at QoS 0, N = 16, with 4 KB bodies
#      sent in 1 KB Block1 blocks (one message: four exchanges).
# Every run counts the MQTT messages actually delivered. The table printed
# at the end gives, per N, the medians over the rounds, the driver/ceiling
# ratio, p50/p99, the ACK/delivery balance and the driver's peak RSS; then
# how long a new start configuration takes to be answered and to serve;
# last, what DTLS costs (bench/coap/coaps_bench.cc: plain UDP against
# established sessions with the same echo behind both, handshakes per second,
# memory per idle session).
#   bash scripts/bench.sh [rounds (3)] [seconds per window (10)]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
rounds=${1:-3}
window=${2:-10}
inflights=(${BENCH_INFLIGHT:-1 16 64})

bash scripts/build.sh default driver-coap platform-simulator coap-load coap-ceiling start-bench coaps-bench >/dev/null

start_services driver-bench
source scripts/bench_lib.sh
results=$work/results
: > "$results"

# Runs the load generator; appends "<label> <RESULT fields>" to $results.
load() {
  local label=$1 port=$2 pid=$3 topic=$4 n=$5
  shift 5
  local out
  out=$("$bin/bench/coap/coap-load" --port "$port" --inflight "$n" --warmup 2 --seconds "$window" \
        --watch "$pid" --topic "$topic" "${mqtt_args[@]}" "$@")
  echo "$out" | grep -v '^RESULT' | sed "s/^/[$label] /" >&2
  echo "$label $(echo "$out" | grep '^RESULT' | cut -d' ' -f2-)" >> "$results"
}

run_ceiling() {
  local log=$work/ceiling.log
  "$bin/bench/coap/coap-ceiling" --port 0 --topic data/ceiling/raw "${mqtt_args[@]}" > "$log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local port
  port=$(listening_port "$log" "$pid")
  for n in "${inflights[@]}"; do load ceiling "$port" "$pid" 'data/ceiling/#' "$n"; done
  stop_pid "$pid"
}

run_driver() {
  local qos=$1
  start_driver "$qos" "$work/driver-q$qos"
  for n in "${inflights[@]}"; do load "driver-q$qos" "$DRIVER_COAP_PORT" "$DRIVER_PID" 'data/bench/#' "$n"; done
  if [ "$qos" = 0 ]; then
    load "driver-q0-4k" "$DRIVER_COAP_PORT" "$DRIVER_PID" 'data/bench/#' 16 --body 4096 --block 1024
  fi
  stop_driver
}

for round in $(seq 1 "$rounds"); do
  echo "bench: round $round of $rounds" >&2
  run_ceiling
  run_driver 0
  run_driver 1
done

python3 - "$results" "$rounds" "$window" <<'PY'
import statistics, sys
from collections import defaultdict
path, rounds, window = sys.argv[1], sys.argv[2], sys.argv[3]
runs = defaultdict(list)
for line in open(path):
    parts = line.split()
    if not parts:
        continue
    fields = dict(p.split("=", 1) for p in parts[1:])
    runs[(parts[0], int(fields["n"]))].append({k: float(v) for k, v in fields.items()})

def med(label, n, key):
    values = [r[key] for r in runs.get((label, n), [])]
    return statistics.median(values) if values else float("nan")

def ratios(label, n):
    # Ratio within each round (same broker, same minute), then the median.
    out = []
    for c, d in zip(runs.get(("ceiling", n), []), runs.get((label, n), [])):
        if c["rate"] > 0:
            out.append(d["rate"] / c["rate"])
    return out

print(f"\nCoAP confirmable POSTs, {rounds} round(s) of {window} s windows; medians over rounds")
print(f"{'what':<12}{'N':>4}{'ACKs/s':>10}{'ratio':>8}{'(each round)':>22}{'p50 ms':>9}{'p99 ms':>9}"
      f"{'CPU %':>7}{'cs/msg':>8}{'peak RSS MiB':>14}{'lost':>6}{'timeouts':>9}{'refused':>8}")
ns = sorted({n for _, n in runs})
for label in ("ceiling", "driver-q0", "driver-q1", "driver-q0-4k"):
    for n in ns:
        if (label, n) not in runs:
            continue
        rs = ratios(label, n) if label in ("driver-q0", "driver-q1") else []
        ratio = f"{statistics.median(rs):.2f}" if rs else "-"
        each = " ".join(f"{r:.2f}" for r in rs) if rs else ""
        lost = sum(max(0, r["acks"] - r.get("refused", 0) - r["delivered"]) for r in runs[(label, n)])
        timeouts = sum(r["timeouts"] for r in runs[(label, n)])
        refused = sum(r.get("refused", 0) for r in runs[(label, n)])
        print(f"{label:<12}{n:>4}{med(label, n, 'rate'):>10.0f}{ratio:>8}{each:>22}"
              f"{med(label, n, 'p50_us') / 1000:>9.2f}{med(label, n, 'p99_us') / 1000:>9.2f}"
              f"{med(label, n, 'cpu0'):>7.0f}{med(label, n, 'cs0'):>8.3f}{max(r['hwm0'] for r in runs[(label, n)]):>14.1f}"
              f"{lost:>6.0f}{timeouts:>9.0f}{refused:>8.0f}")
print("\nlost: requests acknowledged 2.xx without a delivered MQTT message; refused: answered with an error code;"
      " both summed over rounds")
print("cs/msg: context switches of the process under test (all its threads) per acknowledged message")
print("driver-q0-4k: 4 KB bodies in 1 KB blocks; ACKs/s counts whole messages (four exchanges each)")
PY

# Start: a new configuration answered and its route serving.
DRIVER_TEST_MQTT_HOST=127.0.0.1 DRIVER_TEST_MQTT_PORT=$MQTT_PORT DRIVER_TEST_MQTT_USER=$MQTT_USER \
  DRIVER_TEST_MQTT_PASSWORD=$MQTT_PASSWORD "$bin/bench/coap/start-bench" "$bin/drivers/coap/main/driver-coap" 20

# DTLS: established sessions against plain UDP, handshakes per second.
"$bin/bench/coap/coaps-bench" --seconds "$window" --rounds "$rounds"
