#!/bin/sh
# The README's table of insert_bench: the library against the floor, below
# and at the limit, default and kept store, quiet and with the console on.
# Three runs of each case, interleaved at random with the others so that a
# busy moment of the machine does not fall on one case alone; the medians
# of their CPU time per report (the machine is shared, so wall time says
# more about the neighbours).
#   bench/insert_table.sh [build-dir]
set -eu
build=${1:-build}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bin/insert_bench" \
  --benchmark_filter='^BM_(Floor|InsertRep)_' \
  --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, re, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {}
for b in runs:
    if b.get("aggregate_name") != "median":
        continue
    name = re.sub(r"/iterations:\d+", "", b["run_name"])
    med[name] = (b["cpu_time"], b.get("disk_B", 0.0))
def get(name):
    return med.get(name, (float("nan"), float("nan")))
print("| store | case | rows | floor µs | library quiet µs | ratio | library console on µs | ratio | disk B/report (quiet) |")
print("|---|---|---|---|---|---|---|---|---|")
for kept in ("", "Kept_"):
    store = "kept" if kept else "default"
    for case, lib, floor, rows in (("below the limit", "BelowLimit", "Insert", 1000),
                                   ("at the limit", "AtLimit", "Overwrite", 1000),
                                   ("at the limit", "AtLimit", "Overwrite", 45000)):
        f = get(f"BM_Floor_{kept}{floor}/{rows}")[0]
        q, disk = get(f"BM_InsertRep_{kept}{lib}/rows:{rows}/quiet:1")
        l = get(f"BM_InsertRep_{kept}{lib}/rows:{rows}/quiet:0")[0]
        print(f"| {store} | {case} | {rows:,} | {f:.1f} | {q:.1f} | {q/f:.2f}× | {l:.1f} | {l/f:.2f}× | {disk:.0f} |")
    a = get(f"BM_InsertRep_{kept}AtLimit/rows:1000/quiet:1")[0]
    b = get(f"BM_InsertRep_{kept}AtLimit/rows:45000/quiet:1")[0]
    print(f"| {store} | rotation 45k / 1k rows, quiet | | | | {b/a:.2f} | | | |")
PY
