#!/usr/bin/env bash
# Builds libvorn and runs its main job through the example fetch tool.
#   ./run.sh            starts a private nginx on loopback (plain and https, with a
#                       certificate made for the run), fetches a page from it both
#                       ways with vorn_http_get, and stops nginx again
#   ./run.sh ARGS...    runs the fetch tool with ARGS (for example a URL)
set -euo pipefail
cd "$(dirname "$0")"
. ./tools/setup.sh
vorn_install_packages
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 4)" --target fetch >/dev/null
if [ $# -gt 0 ]; then
	exec ./build/fetch "$@"
fi

work=$(mktemp -d)
nginx_pid=
cleanup() {
	if [ -n "$nginx_pid" ]; then
		kill "$nginx_pid" 2>/dev/null || true
		wait "$nginx_pid" 2>/dev/null || true
	fi
	rm -rf "$work"
}
trap cleanup EXIT

free_port() {
	python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A CA and a server certificate for localhost and 127.0.0.1, made for this run only.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=libvorn run.sh CA" \
	-keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
	-keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
	-days 1 -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null

mkdir -p "$work/www" "$work/tmp"
cat >"$work/www/index.html" <<'EOF'
<!DOCTYPE html>
<html><head><title>libvorn</title></head>
<body><p>Fetched by libvorn.</p><a href="/next.html">next</a></body></html>
EOF
http_port=$(free_port)
https_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  types { text/html html; }
  gzip on; gzip_min_length 1;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/www;
    location = /start { return 302 /index.html; }
  }
}
EOF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
	if (exec 3<>"/dev/tcp/127.0.0.1/$https_port") 2>/dev/null; then break; fi
	sleep 0.1
done

echo "== plain HTTP, through a redirect"
./build/fetch "http://127.0.0.1:$http_port/start"
echo
echo "== HTTPS, verified against the run's own CA"
./build/fetch --ca-file "$work/ca.pem" "https://localhost:$https_port/index.html"
