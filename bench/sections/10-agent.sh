#!/usr/bin/env bash
# Start-up, the request path, profiles and batches; then the health route under wrk beside nginx
# with one worker serving a static reply of the same size, and the thread count under many
# clients.
set -euo pipefail
"$BUILD/bench/agent_bench" "$AGENT"

work="$(mktemp -d)"
agentPid=""
nginxPid=""
cleanup() {
  [ -n "$agentPid" ] && kill "$agentPid" 2>/dev/null && wait "$agentPid" 2>/dev/null
  [ -n "$nginxPid" ] && kill "$nginxPid" 2>/dev/null && wait "$nginxPid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The agent on a fresh data root; its ready line gives the port and the token.
mkdir -p "$work/app"
LOCALAPPDATA="$work/app" HOME="$work/app" "$AGENT" >"$work/agent.out" 2>"$work/agent.err" &
agentPid=$!
for _ in $(seq 1 300); do
  grep -q '"event":"ready"' "$work/agent.out" 2>/dev/null && break
  sleep 0.1
done
ready="$(grep '"event":"ready"' "$work/agent.out")"
port="$(sed -E 's/.*127\.0\.0\.1:([0-9]+).*/\1/' <<<"$ready")"
token="$(sed -E 's/.*"token":"([0-9a-f]+)".*/\1/' <<<"$ready")"
auth="Authorization: Bearer $token"

# nginx answers the health reply's exact bytes from memory.
body="$(python3 -c 'import sys,urllib.request as u; r=u.Request(sys.argv[1],headers={"Authorization":"Bearer "+sys.argv[2]}); sys.stdout.write(u.urlopen(r).read().decode())' "http://127.0.0.1:$port/local/v1/health" "$token")"
nginxPort="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/nginx"
printf '%s' "$body" >"$work/nginx/health.json"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginxPort;
    location / { default_type "application/json; charset=utf-8"; alias $work/nginx/health.json; }
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>>"$work/nginx/error.log" &
nginxPid=$!
for _ in $(seq 1 100); do
  python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),0.2)' "$nginxPort" 2>/dev/null && break
  sleep 0.1
done

# One wrk run: requests/s, p50 and p99 in microseconds.
wrkRun() {
  local out
  out="$(wrk -t2 -c8 -d3s --latency "$@")"
  local rps p50 p99
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  toMicros() { awk -v v="$1" 'BEGIN { n=v+0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n*1000; else print n*1000000 }'; }
  echo "$rps $(toMicros "$p50") $(toMicros "$p99")"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$work/agent.wrk"
: >"$work/nginx.wrk"
for _ in 1 2 3 4 5; do
  wrkRun -H "$auth" "http://127.0.0.1:$port/local/v1/health" >>"$work/agent.wrk"
  wrkRun "http://127.0.0.1:$nginxPort/health" >>"$work/nginx.wrk"
done
for col in 1 2 3; do
  a="$(cut -d' ' -f$col "$work/agent.wrk" | median)"
  n="$(cut -d' ' -f$col "$work/nginx.wrk" | median)"
  case $col in
    1) name="health requests/s, wrk -t2 -c8, kept alive"; unit="req/s" ;;
    2) name="health p50, wrk -t2 -c8"; unit="us" ;;
    3) name="health p99, wrk -t2 -c8"; unit="us" ;;
  esac
  awk -v name="$name" -v a="$a" -v n="$n" -v unit="$unit" \
    'BEGIN { printf "%-52s %10.1f %s   %-26s %10.1f %s   ratio %5.2f\n", name, a, unit, "nginx, one worker", n, unit, a/n }'
done

idleRss="$(awk '/^VmRSS:/ {print $2/1024}' "/proc/$agentPid/status")"
# Threads while 2,000 clients keep asking for the settings (a handler that reads the database),
# sampled every 100 ms; the bound is two per processor, the I/O threads and eight more.
most=0
wrk -t4 -c2000 -d5s -H "$auth" "http://127.0.0.1:$port/local/v1/settings" >"$work/many.wrk" 2>&1 &
wrkPid=$!
while kill -0 "$wrkPid" 2>/dev/null; do
  t="$(awk '/^Threads:/ {print $2}' "/proc/$agentPid/status")"
  ((t > most)) && most=$t
  sleep 0.1
done
wait "$wrkPid" || true
cores="$(nproc)"
io=$((cores / 2)); ((io < 1)) && io=1; ((io > 4)) && io=4
printf '%-52s %10d threads   bound %d (%d processors)\n' "agent threads under 2,000 clients" "$most" \
  $((2 * cores + io + 8)) "$cores"
health="$(python3 -c 'import sys,time,urllib.request as u; r=u.Request(sys.argv[1],headers={"Authorization":"Bearer "+sys.argv[2]}); t=time.monotonic(); u.urlopen(r).read(); print("%.1f" % ((time.monotonic()-t)*1000))' "http://127.0.0.1:$port/local/v1/health" "$token")"
rss="$(awk '/^VmRSS:/ {print $2/1024}' "/proc/$agentPid/status")"
printf '%-52s %10s ms, RSS %.1f MiB (before the load %.1f MiB)\n' "health after that load" "$health" "$rss" "$idleRss"
