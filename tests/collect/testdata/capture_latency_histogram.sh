#!/bin/bash
# Captures the LATENCY HISTOGRAM replies of tests/collect/testdata from the installed
# redis-server, as the protocol bytes the server sent (RESP2, as the agent speaks it):
#
#   latency_histogram_busy.resp   a server after redis-benchmark's whole suite, a
#                                 spread of other commands (some 90 in all) and a
#                                 few slow scripts: wide histograms, many commands
#   latency_histogram_small.resp  a fresh server after SET, GET and CONFIG GET
#
# Usage: capture_latency_histogram.sh [port]   (writes into the directory of this script)
set -eu
out=$(cd "$(dirname "$0")" && pwd)
port=${1:-27600}
tmp=$(mktemp -d)
cleanup() {
  redis-cli -p "$port" shutdown nosave >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

redis-server --port "$port" --bind 127.0.0.1 --dir "$tmp" --save '' --daemonize yes \
  --logfile "$tmp/log"
until redis-cli -p "$port" ping >/dev/null 2>&1; do sleep 0.1; done
cli() { redis-cli -p "$port" "$@" >/dev/null; }
# The protocol bytes of one command's reply.
resp() {
  python3 -c '
import socket, sys
args = [a.encode() for a in sys.argv[2:]]
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args))
f = s.makefile("rb")
out = []
def reply():
    line = f.readline()
    out.append(line)
    if line[:1] == b"$" and int(line[1:]) >= 0:
        out.append(f.read(int(line[1:]) + 2))
    elif line[:1] == b"*":
        for _ in range(max(int(line[1:]), 0)):
            reply()
reply()
sys.stdout.buffer.write(b"".join(out))' "$port" "$@"
}

cli set k v
cli get k
cli config get maxmemory
cli config resetstat
cli set k v
cli get k
cli config get maxmemory
resp LATENCY HISTOGRAM >"$out/latency_histogram_small.resp"

redis-benchmark -p "$port" -q -n 20000 -c 20 >/dev/null
# Other families, so that the reply has as many commands as a varied workload.
for c in "hset h a 1" "hget h a" "hgetall h" "hdel h a" "hincrby h n 1" "hlen h" "hexists h a" \
  "hkeys h" "hvals h" "hmget h a n" "sadd s a b" "smembers s" "sismember s a" "scard s" "srem s a" \
  "sunion s s" "sinter s s" "zadd z 1 a 2 b" "zrange z 0 -1" "zscore z a" "zincrby z 1 a" \
  "zrangebyscore z 0 9" "zrem z a" "zcard z" "zrank z b" "lpush l a b c" "lrange l 0 -1" "llen l" \
  "lindex l 0" "lset l 0 x" "lrem l 0 x" "ltrim l 0 9" "rpoplpush l l2" "lmove l l2 left right" \
  "append k x" "strlen k" "getrange k 0 1" "setrange k 0 y" "incr n" "decr n" "incrby n 5" \
  "decrby n 2" "incrbyfloat f 1.5" "setnx k2 v" "setex k3 60 v" "psetex k4 60000 v" "getset k v" \
  "getdel k4" "mget k k2" "msetnx m1 a m2 b" "exists k" "del k2" "unlink k3" "type k" "ttl k" \
  "pttl k" "expire k 600" "persist k" "rename k2 k5" "keys k*" "scan 0" "randomkey" "dbsize" \
  "echo hi" "time" "info" "info commandstats" "client list" "client getname" "client id" \
  "config get maxclients" "slowlog get 8" "slowlog len" "latency latest" "memory usage k" \
  "object encoding k" "pfadd p a b" "pfcount p" "setbit b 7 1" "getbit b 7" "bitcount b" \
  "geoadd g 13.36 38.11 a" "geodist g a a" "xadd x '*' f v" "xlen x" "xrange x - +" \
  "publish ch m" "pubsub channels" "command count" "select 0" "hello 2" "lastsave"; do
  for _ in 1 2 3 4 5; do eval "cli $c"; done
done
# A few slow calls: buckets in the milliseconds.
for ms in 1 3 7 15; do
  cli eval "local t = redis.call('TIME') local s = t[1] * 1000000 + t[2] while true do local n = redis.call('TIME') if n[1] * 1000000 + n[2] - s > $ms * 1000 then break end end return 1" 0
done
resp LATENCY HISTOGRAM >"$out/latency_histogram_busy.resp"
