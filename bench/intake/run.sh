#!/usr/bin/env bash
# Intake server figures: GET /token latency with and without 1,000 idle
# connections; GET /token requests per second at 64 keep-alive connections
# against nginx serving a 36-byte file in the same run; a 2 MiB page posted
# amid 100 malformed requests. Loopback only.
#   bench/intake/run.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
cmake --build "$BUILD" -j "$(nproc)" --target bench_intake
bin=$BUILD/bench/intake/bench_intake
INTAKE_PORT=${INTAKE_PORT:-18420}
NGINX_PORT=${NGINX_PORT:-18421}
DURATION=${DURATION:-10s}

scratch=$(mktemp -d /tmp/lumeq-bench-intake.XXXXXX)
chmod 755 "$scratch"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "== idle connections"
"$bin" idle

echo "== 2 MiB page amid malformed requests"
"$bin" flood

echo "== GET /token, 64 keep-alive connections, $DURATION"
mkdir -p "$scratch/www"
printf '0d6f3a9e-2b7c-4e1d-8a5f-9c3b2e1d0f4a' > "$scratch/www/token"
cat > "$scratch/nginx.conf" <<CONF
daemon off;
worker_processes $(( $(nproc) < 8 ? $(nproc) : 8 ));
pid $scratch/nginx.pid;
error_log $scratch/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type text/plain;
  client_body_temp_path $scratch/body;
  proxy_temp_path $scratch/proxy;
  fastcgi_temp_path $scratch/fastcgi;
  uwsgi_temp_path $scratch/uwsgi;
  scgi_temp_path $scratch/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $scratch/www;
    keepalive_requests 1000000;
  }
}
CONF
nginx -c "$scratch/nginx.conf" &
pids+=($!)
"$bin" serve "$INTAKE_PORT" &
pids+=($!)
sleep 1
origin='Origin: chrome-extension://bench'
[[ $(curl -s -H "$origin" "http://127.0.0.1:$INTAKE_PORT/token") == 0d6f3a9e-2b7c-4e1d-8a5f-9c3b2e1d0f4a ]]
[[ $(curl -s "http://127.0.0.1:$NGINX_PORT/token") == 0d6f3a9e-2b7c-4e1d-8a5f-9c3b2e1d0f4a ]]
rate() { wrk -t4 -c64 -d"$DURATION" -H "$origin" "$1" | awk '/Requests\/sec/ {print $2}'; }
ours=$(rate "http://127.0.0.1:$INTAKE_PORT/token")
theirs=$(rate "http://127.0.0.1:$NGINX_PORT/token")
echo "intake server: $ours req/s"
echo "nginx:         $theirs req/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio: %.2f (goal at least 0.5)\n", a / b }'
