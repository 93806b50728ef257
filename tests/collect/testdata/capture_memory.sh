#!/bin/sh
# Captures the memory advice's INFO replies of tests/collect/testdata from the
# installed redis-server: one after filling it with 200,000 keys, one after deleting
# every other key (active defragmentation off), and what MEMORY DOCTOR says then.
# Usage: capture_memory.sh [port]   (writes into the directory of this script)
# Each reply is what one "INFO default commandstats errorstats" gives.
set -eu
out=$(cd "$(dirname "$0")" && pwd)
port=${1:-27430}
tmp=$(mktemp -d)
cleanup() {
  redis-cli -p "$port" shutdown nosave >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

redis-server --port "$port" --bind 127.0.0.1 --dir "$tmp" --save '' --daemonize yes \
  --logfile "$tmp/log" --enable-debug-command local --activedefrag no
until redis-cli -p "$port" ping >/dev/null 2>&1; do sleep 0.1; done
cli() { redis-cli -p "$port" "$@"; }
# The memory figures are refreshed by the server's cron: let it run.
settle() { sleep 1.5; }

cli debug populate 200000 key 100 >/dev/null
settle
cli info default commandstats errorstats >"$out/info_memory_filled.txt"
cli eval "for i = 0, tonumber(ARGV[1]) - 1, 2 do redis.call('del', 'key:' .. i) end" \
  0 200000 >/dev/null
settle
cli info default commandstats errorstats >"$out/info_memory_fragmented.txt"
cli memory doctor >"$out/memory_doctor_fragmented.txt"
