#!/usr/bin/env bash
# Checks the lock annotations (ABSL_GUARDED_BY and friends) of every source
# file of ours with clang's -Wthread-safety: reading or writing guarded state
# without its lock fails the check. GCC ignores the annotations, so without
# this nothing would notice a missing lock.
#   bash scripts/check_thread_safety.sh [preset]   (default: "default")
# Uses the compile commands of a configured build tree; generated sources
# (protobuf) are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
db=build/$preset/compile_commands.json
if [ ! -f "$db" ]; then
  echo "check_thread_safety: $db is missing; configure the preset first" >&2
  exit 1
fi
clang=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$clang" ]; then
  echo "check_thread_safety: clang++ is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

flags=(-fsyntax-only -Wthread-safety -Werror=thread-safety -Wno-unknown-warning-option)

# The check must be able to fail: a probe that reads guarded state without
# its lock has to be rejected, or the annotations expand to nothing here.
probe=$(mktemp --suffix=.cc)
trap 'rm -f "$probe"' EXIT
cat > "$probe" <<'CC'
#include "sdk/sync/mutex.h"
struct Probe {
  concurrent::Mutex mu;
  int value ABSL_GUARDED_BY(mu) = 0;
  int Read() { return value; }
};
CC
if "$clang" -std=c++20 -I "$PWD" "${flags[@]}" "$probe" 2>/dev/null; then
  echo "check_thread_safety: clang accepted an unguarded read; the check would be empty" >&2
  exit 1
fi

# One line per translation unit: the directory, then the compiler's
# arguments without the compiler itself, -o/-c and the warning flags (GCC's
# set is not clang's; only the thread-safety warnings matter here).
python3 - "$db" "$PWD" > "build/$preset/thread_safety_units.txt" <<'PY'
import json, shlex, sys
db, root = sys.argv[1], sys.argv[2]
for entry in json.load(open(db)):
    src = entry["file"]
    if not src.startswith(root + "/") or src.startswith(root + "/build/"):
        continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = True
            continue
        if a.startswith("-W"):
            continue
        out.append(a)
    print(entry["directory"] + "\t" + shlex.join(out + [src]))
PY

units=$(wc -l < "build/$preset/thread_safety_units.txt")
failed=0
export clang
export flags_text="${flags[*]}"
while IFS=$'\t' read -r dir cmd; do
  printf '%s\0%s\0' "$dir" "$cmd"
done < "build/$preset/thread_safety_units.txt" |
  xargs -0 -n 2 -P "$(nproc)" bash -c 'cd "$1" && eval "\"$clang\" $2 $flags_text"' _ || failed=1

if ((failed)); then
  echo "check_thread_safety: lock annotations violated (see above)" >&2
  exit 1
fi
echo "check_thread_safety: $units translation units clean" >&2
