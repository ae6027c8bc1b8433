#!/bin/sh
# Per-report cost table: statements and heap blocks (report_counts itself)
# and system calls (strace, between the run's two markers), for the default
# and the kept store, below the limit and at it, console on and quiet, each
# after its floor (the same row by SQLite alone with one cached statement).
#   bench/report_counts.sh [build-dir] [reports]
set -eu
build=${1:-build}
reports=${2:-2000}
prog="$build/bin/report_counts"
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
for store in floor default floor-kept kept; do
  for where in below at; do
    for console in quiet loud; do
      case "$store-$console" in floor*-loud) continue ;; esac
      strace -f -qq -o "$trace" "$prog" "$store" "$where" "$console" "$reports"
      awk -v n="$reports" '
        /report-counts-begin/ { on = 1; next }
        /report-counts-end/ { on = 0 }
        on {
          line = $0
          sub(/^[0-9]+ +/, "", line)
          if (line ~ /^<\.\.\./) next          # the end of a call already counted
          name = line; sub(/\(.*/, "", name)
          if (name !~ /^[a-z_0-9]+$/) next
          calls[name]++; total++
        }
        END {
          printf "system calls per report: %.2f\n", total / n
          for (c in calls) printf "  %8.3f  %s\n", calls[c] / n, c
        }' "$trace"
      echo
    done
  done
done
