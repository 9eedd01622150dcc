#!/usr/bin/env bash
# The main job end to end on this machine: builds halvarin and halvarin-server,
# starts the server and a small local web app, and runs `halvarin http`
# against them. Open the public URL it prints; Ctrl+C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target halvarin halvarin-server
bin=$root/build/release/src/cli/halvarin
server=$root/build/release/src/server/halvarin-server

work=$(mktemp -d /tmp/halvarin-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
server_port=${HALVARIN_DEMO_SERVER_PORT:-$(free_port)}
app_port=${HALVARIN_DEMO_APP_PORT:-$(free_port)}

# A fresh authtoken for this demo, kept out of the process list.
token="hvat_demo_$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s\n' "$token" > "$work/tokens.txt"
chmod 600 "$work/tokens.txt"

python3 -m http.server "$app_port" --bind 127.0.0.1 --directory "$root/scripts/demo-app" \
  >"$work/app.log" 2>&1 &
pids+=($!)
"$server" --listen "127.0.0.1:$server_port" --authtoken-file "$work/tokens.txt" --reserve-subdomain demo \
  --log "$work/server.log" &
pids+=($!)

for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null && break
  sleep 0.1
done

cat <<MSG

  halvarin-server   ws://127.0.0.1:$server_port/_halvarin/tunnel   (log: $work/server.log)
  local web app     http://127.0.0.1:$app_port/

  When the agent says "Forwarding", open the public URL:
      curl http://demo.localhost:$server_port/
  (or open it in a browser). The agent's screen lists each request; its request
  inspector (the "Web Interface" line, http://127.0.0.1:4040 unless that port is
  taken) shows and replays them. Press Ctrl+C to stop the agent, the server and the app.

MSG

export XDG_CONFIG_HOME="$work/config"
HALVARIN_AUTHTOKEN="$token" "$bin" http "$app_port" --subdomain demo \
  --server "ws://127.0.0.1:$server_port/_halvarin/tunnel" || true
