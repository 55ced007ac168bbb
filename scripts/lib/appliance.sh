# The test appliance from a shell script: source it, then
#   appliance_start DIR LOG   starts it on 127.0.0.1 with its data in DIR (sets appliance_pid,
#                             appliance_info: the JSON of DIR/appliance.json)
#   control METHOD PATH [JSON]  one call to its control API; prints the answer
#   field EXPR <JSON            a value of the JSON on standard input (Python expression on j)
#   appliance_stop            SIGTERM, then waits
# Needs $root (the checkout) and Debian's /usr/bin/python3, which has the appliance's packages.
python=/usr/bin/python3

appliance_start() { # data-dir log
  appliance_data=$1
  (cd "$root/tools" && exec "$python" -B -m appliance --data "$1" --host 127.0.0.1 \
    --watch-parent --log "$2") &
  appliance_pid=$!
  for _ in $(seq 300); do
    [ -s "$1/appliance.json" ] && break
    kill -0 "$appliance_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  [ -s "$1/appliance.json" ] || return 1
  appliance_info=$(cat "$1/appliance.json")
}

appliance_stop() {
  [ -n "${appliance_pid:-}" ] && kill -0 "$appliance_pid" 2>/dev/null || return 0
  kill -TERM "$appliance_pid" 2>/dev/null || true
  wait "$appliance_pid" 2>/dev/null || true
}

# The token that only root can read from appliance.json goes with every call;
# no proxy is asked.
control() { # method path [json body]
  "$python" - "$appliance_data/appliance.json" "$@" <<'PY'
import json, sys, urllib.request
info, method, path = sys.argv[1:4]
with open(info) as f:
    info = json.load(f)
body = sys.argv[4].encode() if len(sys.argv) > 4 else None
headers = {"Authorization": "Bearer " + info["controlToken"]}
if body:
    headers["Content-Type"] = "application/json"
req = urllib.request.Request(info["controlUrl"] + path, data=body, method=method, headers=headers)
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
print(opener.open(req, timeout=30).read().decode())
PY
}

field() { "$python" -c 'import json, sys; j = json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }
