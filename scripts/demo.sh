#!/usr/bin/env bash
# The whole job side on this machine: the development server hands a landing sweep in four
# tasks and its combine step to a freshly paired worker; prints the combined summary.md.
# Used by `make demo` after the build. Leaves no process behind.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
STATE=${DEMO_STATE:-$BUILD/demo-state}
LIMIT=${DEMO_TIMEOUT:-900}   # seconds for the whole run
server_bin="$BUILD/tarnix-devserver"
worker_bin="$BUILD/tarnix-worker"

server_pid=""
worker_pid=""
tail_pid=""

stop_process() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop_process "$worker_pid"
  stop_process "$server_pid"
  stop_process "$tail_pid"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "demo: $*" >&2
  if [ -s "$STATE/worker.log" ]; then
    echo "--- last lines of the worker's log ($STATE/worker.log) ---" >&2
    tail -n 30 "$STATE/worker.log" >&2
  fi
  exit 1
}

for program in "$server_bin" "$worker_bin"; do
  [ -x "$program" ] || fail "$program is missing: run make build first."
done

rm -rf "$STATE"
mkdir -p "$STATE"
STATE=$(cd "$STATE" && pwd)

echo "Starting the development server (state folder $STATE)"
"$server_bin" --state "$STATE" --sweep 4 --exit-when-done >"$STATE/devserver.log" 2>&1 &
server_pid=$!
# The server's lines as they come.
tail -n +1 -f --pid="$server_pid" "$STATE/devserver.log" 2>/dev/null &
tail_pid=$!

for _ in $(seq 300); do
  grep -q '^Pairing code: ' "$STATE/devserver.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || fail "the development server did not start."
  sleep 0.1
done
code=$(sed -n 's/^Pairing code: //p' "$STATE/devserver.log" | head -n 1)
address=$(sed -n 's/^Address: //p' "$STATE/devserver.log" | head -n 1)
ca=$(sed -n 's/^CA file: //p' "$STATE/devserver.log" | head -n 1)
[ -n "$code" ] && [ -n "$address" ] && [ -n "$ca" ] || fail "the development server printed no pairing code."

config="$STATE/worker/config/worker.json"
echo "Pairing a worker with code $code"
"$worker_bin" pair "$code" --server "$address" --ca-bundle "$ca" --config "$config" \
  --data-folder "$STATE/worker/data" >"$STATE/pair.log" 2>&1 || { cat "$STATE/pair.log" >&2; fail "pairing failed."; }

echo "Running the worker (its log: $STATE/worker.log)"
"$worker_bin" run --config "$config" >"$STATE/worker.log" 2>&1 &
worker_pid=$!

start=$SECONDS
while kill -0 "$server_pid" 2>/dev/null; do
  if ! kill -0 "$worker_pid" 2>/dev/null; then
    wait "$worker_pid" && code=0 || code=$?
    worker_pid=""
    fail "the worker ended (exit code $code) before the jobs were done."
  fi
  [ $((SECONDS - start)) -lt "$LIMIT" ] || fail "the jobs were not done within $LIMIT s."
  sleep 1
done
wait "$server_pid" && status=0 || status=$?
server_pid=""
stop_process "$tail_pid"
tail_pid=""
stop_process "$worker_pid"
worker_pid=""
[ "$status" -eq 0 ] || fail "a task did not succeed (development server exit code $status)."

summary=$(grep '^Result: .*summary\.md$' "$STATE/devserver.log" | head -n 1 | sed 's/^Result: //')
[ -n "$summary" ] && [ -f "$summary" ] || fail "the combined summary.md did not arrive."
echo
echo "=== $summary ==="
cat "$summary"
echo
echo "Demo done: everything it made is in $STATE"
