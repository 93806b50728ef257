#!/bin/bash
# Captures the cluster and Sentinel replies of tests/collect/testdata from the
# installed redis-server: CLUSTER INFO and CLUSTER NODES of a cluster of three
# primaries and three replicas (healthy, a primary just failed, after its replica
# took over, a primary and its replica down), and SENTINEL MASTERS and SENTINEL
# CKQUORUM of a Sentinel watching a primary and a replica (healthy, subjectively
# down, objectively down, failing over, after the failover).
# Usage: capture_topology.sh [base port]   (writes into the directory of this script)
# The Sentinel replies are kept as the protocol bytes the server sent (*.resp).
set -eu
out=$(cd "$(dirname "$0")" && pwd)
base=${1:-27500}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill -9 "$pid" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT

start() {  # port [extra arguments]; the server's pid goes to pid_<port>
  local port=$1; shift
  mkdir -p "$tmp/$port"
  (cd "$tmp/$port" && exec redis-server "$@" --port "$port" --bind 127.0.0.1 --dir "$tmp/$port" \
    --save '' --logfile "$tmp/$port/log") &
  eval "pid_$port=$!"
  pids+=("$!")
  until redis-cli -p "$port" ping >/dev/null 2>&1; do sleep 0.1; done
}
# The protocol bytes of one command's reply, as the server sent them (tried again
# while nothing came).
resp() {
  local got
  for _ in 1 2 3 4 5; do
    got=$(resp_once "$@" | base64 -w0)
    [ -n "$got" ] && { printf '%s' "$got" | base64 -d; return 0; }
    sleep 0.2
  done
  echo "no reply to $*" >&2; exit 1
}
resp_once() {
  timeout 5 python3 -c '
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
sys.stdout.buffer.write(b"".join(out))' "$@"
}
until_cli() {  # port pattern command...: waits until the command's output matches
  local port=$1 pattern=$2; shift 2
  for _ in $(seq 600); do
    redis-cli -p "$port" "$@" 2>/dev/null | grep -qE "$pattern" && return 0
    sleep 0.05
  done
  echo "timed out waiting for $pattern from $port $*" >&2; exit 1
}

# ---- Cluster ----
c=()
for i in 0 1 2 3 4 5; do
  port=$((base + i)); c+=("$port")
  start "$port" --cluster-enabled yes --cluster-config-file nodes.conf --cluster-node-timeout 1000
done
redis-cli --cluster create $(for p in "${c[@]}"; do printf '127.0.0.1:%s ' "$p"; done) \
  --cluster-replicas 1 --cluster-yes >/dev/null
until_cli "${c[0]}" 'cluster_state:ok' cluster info
until_cli "${c[0]}" 'cluster_known_nodes:6' cluster info
for port in "${c[@]}"; do  # every replica in sync before anything fails
  until_cli "$port" 'role:master|master_link_status:up' info replication
done
redis-cli -p "${c[0]}" cluster info >"$out/cluster_info_ok.txt"
redis-cli -p "${c[0]}" cluster nodes >"$out/cluster_nodes_healthy.txt"

# The second primary fails; its replica is the node that replicates its id.
victim=${c[1]}
victim_id=$(redis-cli -p "$victim" cluster myid)
replica=$(redis-cli -p "${c[0]}" cluster nodes | awk -v id="$victim_id" '$4 == id { split($2, a, "[:@]"); print a[2] }')
# The third primary is frozen meanwhile: with one primary's word alone the failure
# stays a suspicion (pfail) long enough to be read.
eval "kill -STOP \$pid_${c[2]}"
eval "kill -9 \$pid_$victim"
until_cli "${c[0]}" 'cluster_slots_pfail:[1-9]' cluster info
redis-cli -p "${c[0]}" cluster info >"$out/cluster_info_pfail.txt"
eval "kill -CONT \$pid_${c[2]}"
until_cli "${c[0]}" "$victim_id .*master,fail " cluster nodes
redis-cli -p "${c[0]}" cluster nodes >"$out/cluster_nodes_failed.txt"
until_cli "${c[0]}" "127.0.0.1:$replica@[0-9]+ master " cluster nodes
until_cli "${c[0]}" 'cluster_state:ok' cluster info
redis-cli -p "${c[0]}" cluster nodes >"$out/cluster_nodes_failover.txt"
# ... and then the replica that took over: its slots have nobody left.
eval "kill -9 \$pid_$replica"
until_cli "${c[0]}" 'cluster_state:fail' cluster info
redis-cli -p "${c[0]}" cluster info >"$out/cluster_info_fail.txt"

# ---- Sentinel ----
p=$((base + 10)) r=$((base + 11)) s=($((base + 12)) $((base + 13)) $((base + 14)))
start "$p"
# The replica may not be promoted until the objectively-down primary was read.
start "$r" --replicaof 127.0.0.1 "$p" --replica-priority 0
until_cli "$r" 'master_link_status:up' info replication
for port in "${s[@]}"; do
  mkdir -p "$tmp/$port"
  printf 'sentinel monitor main-db 127.0.0.1 %s 2\nsentinel down-after-milliseconds main-db 1000\nsentinel failover-timeout main-db 10000\n' \
    "$p" >"$tmp/$port/sentinel.conf"
  start "$port" "$tmp/$port/sentinel.conf" --sentinel
done
until_cli "${s[0]}" 'num-other-sentinels' sentinel masters
until_cli "${s[0]}" '^2$' sentinel master main-db
until_cli "${s[0]}" '^OK 3 usable' sentinel ckquorum main-db
resp "${s[0]}" SENTINEL CKQUORUM main-db >"$out/sentinel_ckquorum_ok.resp"

# The other two Sentinels and the primary freeze: subjectively down, no quorum.
kill -STOP "$(eval echo \$pid_${s[1]})" "$(eval echo \$pid_${s[2]})"
kill -STOP "$(eval echo \$pid_$p)"
until_cli "${s[0]}" 's_down' sentinel masters
until_cli "${s[0]}" 'NOQUORUM' sentinel ckquorum main-db
resp "${s[0]}" SENTINEL MASTERS >"$out/sentinel_masters_sdown.resp"
resp "${s[0]}" SENTINEL CKQUORUM main-db >"$out/sentinel_ckquorum_noquorum.resp"
# The Sentinels come back: objectively down, then a failover.
kill -CONT "$(eval echo \$pid_${s[1]})" "$(eval echo \$pid_${s[2]})"
until_cli "${s[0]}" 'o_down' sentinel masters
redis-cli -p "$r" config set replica-priority 100 >/dev/null
until_cli "${s[0]}" "^$r\$" sentinel get-master-addr-by-name main-db
kill -CONT "$(eval echo \$pid_$p)"
sleep 1
resp "${s[0]}" SENTINEL MASTERS >"$out/sentinel_masters_after_failover.resp"
