#!/usr/bin/env bash
# Starts the real program under Xvfb with stand-in tools and saves a
# screenshot of its window, at the interface file's 800x600 or at SIZE
# (WIDTHxHEIGHT, e.g. SIZE=480x360 for the minimum); the language follows
# LC_ALL as for the program (LC_ALL=zh_CN.UTF-8 for Chinese).
#   [SIZE=WxH] tools/dev/xvfb-screenshot.sh <build folder> <output.png> [dialog]
# Without "dialog": a stand-in scanner reports two cameras; the shot is the
# window watching the bus.
# With "dialog": one camera that a loopback stand-in catalogue does not know;
# the script drives the window by keyboard as a user would (Tab to the camera,
# to "Look again" and to "Scan the camera", Enter; the focus waits on the log
# during the sweep and after it, so Shift+Tab up to "Send to Quorel", Enter)
# and shoots the send dialog for a new camera. This uses the program built
# with the test settings (<build>/program-test-settings, made by the test
# build), whose catalogue is on loopback.
set -euo pipefail
build=${1:?build folder}
out=${2:?output png}
mode=${3:-}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/tools/build" "$work/home"
touch "$work/tools/pcap_to_trace.py"
program="$build/shell/Zerafin"

if [ "$mode" = dialog ]; then
  program="$build/program-test-settings/shell/Zerafin"
  cat > "$work/tools/build/pa_scan" <<'SCAN'
#!/bin/sh
cat <<'JSON'
{"cameras":[
 {"maker":"QHYCCD","product_name":"QHY5III462C","vendor":"1618","product":"C462","answers":true,"usb":3}
],"error":null}
JSON
SCAN
  # A stand-in launcher for the screenshot: it says so, and leaves an archive.
  cat > "$work/tools/probe_camera.sh" <<'LAUNCH'
#!/bin/bash
echo "screenshot stand-in: no camera is read"
mkdir -p "$PROBE_OUT/probe-out"
head -c 40000 /dev/urandom > "$PROBE_OUT/probe-out/probe-1.tar.gz"
LAUNCH
  printf '#!/bin/sh\nexit 0\n' > "$work/tools/build/qhy_probe"
  chmod +x "$work/tools/probe_camera.sh" "$work/tools/build/qhy_probe"
  # The loopback catalogue: it knows no camera.
  python3 - "$work/catalogue.ready" <<'PY' &
import http.server, sys
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"results":[]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 47615), Answer)
open(sys.argv[1], "w").close()
server.serve_forever()
PY
  pids+=($!)
  for _ in $(seq 50); do [ -f "$work/catalogue.ready" ] && break; sleep 0.1; done
else
  cat > "$work/tools/build/pa_scan" <<'SCAN'
#!/bin/sh
cat <<'JSON'
{"cameras":[
 {"maker":"ZWO","product_name":"ASI585MC","vendor":"03C3","product":"585A","answers":true,"usb":3},
 {"maker":"QHYCCD","product_name":"QHY5III462C","vendor":"1618","product":"C462","answers":true,"usb":2}
],"error":null}
JSON
SCAN
fi
chmod +x "$work/tools/build/pa_scan"
export HOME="$work/home" QUOREL_PROBE_TOOLS="$work/tools" XDG_RUNTIME_DIR="$work"
unset QUOREL_PROBE_AUTORUN
size=${SIZE:-800x600}
xvfb-run -a -s "-screen 0 1024x700x24" bash -c '
  "$0" & pid=$!
  sleep 5
  window=$(xdotool search --pid $pid | tail -1)
  if [ "$3" != 800x600 ]; then xdotool windowsize --sync "$window" "${3%x*}" "${3#*x}"; sleep 1; fi
  if [ "$2" = dialog ]; then
    xdotool windowfocus --sync "$window"
    xdotool key Tab Tab Tab Return; sleep 3
    xdotool key shift+Tab Return; sleep 1.5
  fi
  xwd -root -silent | convert xwd:- -crop "$3+0+0" "$1"
  kill $pid' "$program" "$out" "$mode" "$size"
echo "wrote $out"
