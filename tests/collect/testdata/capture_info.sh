#!/bin/sh
# Captures the INFO replies of tests/collect/testdata from the installed redis-server:
# a primary with two replicas, a replica (link up, then down), a server with errors,
# eight databases and subcommand statistics, and its latency percentiles.
# Usage: capture_info.sh [base port]   (writes into the directory of this script)
# Each reply but the latency one is what one "INFO default commandstats errorstats" gives.
set -eu
out=$(cd "$(dirname "$0")" && pwd)
base=${1:-27400}
p=$base r1=$((base + 1)) r2=$((base + 2)) e=$((base + 3))
tmp=$(mktemp -d)
cleanup() {
  for port in $p $r1 $r2 $e; do redis-cli -p "$port" shutdown nosave >/dev/null 2>&1 || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

start() {  # port [extra arguments]
  port=$1; shift
  mkdir -p "$tmp/$port"
  redis-server --port "$port" --bind 127.0.0.1 --dir "$tmp/$port" --save '' \
    --daemonize yes --logfile "$tmp/$port/log" "$@"
  until redis-cli -p "$port" ping >/dev/null 2>&1; do sleep 0.1; done
}
cli() { port=$1; shift; redis-cli -p "$port" "$@" >/dev/null; }
# The reply of INFO <sections> as the server sent it (CRLF line ends kept).
info() { port=$1; shift; redis-cli -p "$port" info "$@"; }
# Waits until INFO replication of `port` contains `text`.
wait_for() { until redis-cli -p "$1" info replication | grep -q "$2"; do sleep 0.1; done; }

start "$p" --appendonly yes --maxmemory 100mb
start "$r1" --replicaof 127.0.0.1 "$p"
start "$r2" --replicaof 127.0.0.1 "$p"
wait_for "$p" 'slave1:.*state=online'
for i in 1 2 3 4 5; do cli "$p" set "key$i" "value$i"; done
cli "$p" expire key1 600
cli "$p" -n 3 set other x
wait_for "$r1" master_link_status:up
info "$p" default commandstats errorstats >"$out/info_primary.txt"
info "$r1" default commandstats errorstats >"$out/info_replica.txt"
redis-cli -p "$p" shutdown nosave >/dev/null
wait_for "$r1" master_link_status:down
info "$r1" default commandstats errorstats >"$out/info_replica_link_down.txt"

start "$e" --databases 8
for db in 0 1 2 3 4 5 6 7; do
  for k in 1 2 3; do cli "$e" -n "$db" set "k$k" v; done
  cli "$e" -n "$db" setex t 3600 v
done
cli "$e" lpush k1 x || true                                  # WRONGTYPE
cli "$e" nosuchcommand || true                               # ERR unknown command
cli "$e" evalsha 0000000000000000000000000000000000000000 0 || true  # NOSCRIPT
cli "$e" eval "return redis.error_reply('MY-ERR custom')" 0 || true
cli "$e" config get || true                                  # rejected: arity
cli "$e" config get maxmemory
cli "$e" config set maxmemory 1
cli "$e" set big value || true                               # OOM, rejected
cli "$e" config set maxmemory 0
cli "$e" client list
cli "$e" client setname capture
rm -rf "${tmp:?}/$e"                                          # BGSAVE cannot write here
cli "$e" bgsave
until redis-cli -p "$e" info persistence | grep -q 'rdb_last_bgsave_status:err'; do sleep 0.1; done
info "$e" default commandstats errorstats >"$out/info_errors_dbs.txt"
info "$e" latencystats >"$out/info_latencystats.txt"
