# Shared by scenario.sh (one agent) and fleet.sh (many agents): process
# helpers and the services of a run on 127.0.0.1 only: a private mosquitto
# broker (user and password), the credential document served over http for
# Mirrovan, and a subscriber that records everything with its receive time.
#
# Source it after setting prog (a name for messages) and run (the run
# folder); it defines broker_pid, http_pid, sub_pid, fg_pid, port and url.
# shellcheck shell=bash disable=SC2154  # run and prog belong to the sourcing script

common_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
conf_template="$common_here/../../examples/agent/mosquitto.conf.in"
broker_pid="" http_pid="" sub_pid="" fg_pid=""

# Runs a command in the background and waits for it: bash handles a stop
# signal only after a foreground command ends, which could be minutes.
interruptible() {
  local rc=0
  "$@" &
  fg_pid=$!
  wait "$fg_pid" || rc=$?
  fg_pid=""
  return "$rc"
}

# Stops one process of ours: TERM, then KILL after $2 seconds.
stop_pid() {
  local pid=$1 limit=${2:-10} i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Stops the services and removes the secrets: they never outlive the run.
stop_services() {
  stop_pid "$sub_pid"
  stop_pid "$http_pid"
  stop_pid "$broker_pid"
  rm -rf "$run/secret" "$run/www" "$run/subscriber-config"
}

# The end of a run's cleanup (its EXIT trap): stops the services, removes the
# run folder when all went well and --keep was not given (status and keep of
# the sourcing script), and exits with $1.
finish_run() {
  local rc=$1
  stop_services
  if [ "$status" -eq 0 ] && [ "$rc" -eq 0 ] && [ "$keep" -eq 0 ]; then
    rm -rf "$run"
  else
    echo "run files: $run" >&2
  fi
  exit "$rc"
}

# Runs the sourcing script's cleanup at exit, and on INT and TERM.
trap_cleanup() {
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# True once 127.0.0.1:$1 accepts connections; false if process $2 ends first
# or $3 seconds pass.
wait_port() {
  local port=$1 pid=$2 limit=$3 i
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

start_broker() {
  mosquitto -c "$run/mosquitto.conf" >>"$run/broker.out" 2>&1 &
  broker_pid=$!
  wait_port "$port" "$broker_pid" 10
}

# Secrets, broker, credential document and subscriber; prints what it did
# through say() and exits 1 when something does not start.
start_services() {
  local attempt i
  mkdir -p "$run/secret" "$run/www" "$run/subscriber-config"
  local user="agent-$$" password
  password=$(python3 -c 'import secrets; print(secrets.token_urlsafe(18))')
  # printf is a shell builtin: the password appears on no command line.
  printf '%s:%s\n' "$user" "$password" >"$run/secret/passwd"
  mosquitto_passwd -U "$run/secret/passwd"
  printf -- '-u %s\n-P %s\n' "$user" "$password" >"$run/subscriber-config/mosquitto_sub"

  # The broker: a free port, retried in case another process takes it first.
  for attempt in 1 2 3; do
    port=$(free_port)
    sed -e "s|@PORT@|$port|" -e "s|@PASSWORD_FILE@|$run/secret/passwd|" \
        -e "s|@RUN_AS@|$(id -un)|" -e "s|@LOG_FILE@|$run/broker.log|" \
        "$conf_template" >"$run/mosquitto.conf"
    if start_broker; then break; fi
    stop_pid "$broker_pid"
    broker_pid=""
    [ "$attempt" -lt 3 ] || { echo "$prog: the broker did not start" >&2; exit 1; }
  done
  say "broker listening on 127.0.0.1:$port"

  printf '{"serviceHost": "127.0.0.1", "credential": {"protocols": {"mqtt": {"username": "%s", "password": "%s", "port": %d, "ssl": false}}}}\n' \
    "$user" "$password" "$port" >"$run/www/credential.json"
  for attempt in 1 2 3; do
    local http_port
    http_port=$(free_port)
    python3 -m http.server "$http_port" --bind 127.0.0.1 --directory "$run/www" \
      >"$run/http.log" 2>&1 &
    http_pid=$!
    if wait_port "$http_port" "$http_pid" 10; then break; fi
    stop_pid "$http_pid"
    http_pid=""
    [ "$attempt" -lt 3 ] || { echo "$prog: the http server did not start" >&2; exit 1; }
  done
  url="http://127.0.0.1:$http_port/credential.json"
  # The agent takes the URL from a file only its user can read (a real URL
  # carries a token), never from its command line.
  url_file=$run/secret/credential-url
  (umask 077 && printf '%s\n' "$url" >"$url_file")
  say "credential document at $url (URL in $url_file)"

  # Everything, with its receive time.
  local recorder="recorder-$$"
  XDG_CONFIG_HOME="$run/subscriber-config" mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 \
    -i "$recorder" -t '#' -F '%U %t %p' >"$run/sub.log" 2>"$run/sub.err" &
  sub_pid=$!
  for ((i = 0; ; i++)); do
    grep -q "as $recorder " "$run/broker.log" 2>/dev/null && break
    kill -0 "$sub_pid" 2>/dev/null || { echo "$prog: the subscriber exited" >&2; exit 1; }
    [ "$i" -lt 100 ] || { echo "$prog: the subscriber did not connect" >&2; exit 1; }
    sleep 0.1
  done
  say "subscriber connected"
}
