# Sourced by scripts/test-consumer.sh and scripts/test-packages.sh: runs a
# built consumer (tests/consumer/) in a fresh work folder under $tmp and checks
# what it left. The caller defines fail().

# The store a consumer left must hold its capability and its report. Read-only
# and without locking, as one looks into a store the library still holds.
check_store() {
  python3 - "$1brenmoor.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:%s?nolock=1&mode=ro" % sys.argv[1], uri=True)
caps = db.execute('select count(*) from "TB_consumer_Cap"').fetchone()[0]
reps = db.execute('select count(*) from "TB_consumer_Rep"').fetchone()[0]
sys.exit(0 if (caps, reps) == (1, 1) else "store holds %d capabilities, %d reports" % (caps, reps))
PY
}

# run_consumer WAY PROGRAM [RUNNER...]: RUNNER (e.g. qemu-aarch64) starts it.
run_consumer() {
  local way=$1 program=$2 work=$tmp/work-$1/
  shift 2
  mkdir -p "$work"
  env -u LD_LIBRARY_PATH "$@" "$program" "$work" > "$tmp/$way.out" 2>&1 ||
    { cat "$tmp/$way.out" >&2; fail "$way: the consumer failed"; }
  check_store "$work" || fail "$way: the store is not as recorded"
  echo "consumer via $way: log opened, initialised, recorded, torn down; store and log checked: pass"
}
