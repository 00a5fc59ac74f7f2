#!/usr/bin/env bash
# Starts the real program under Xvfb with a stand-in scanner that reports two
# cameras, and saves a screenshot of its window.
#   tools/dev/xvfb-screenshot.sh <build folder> <output.png>
set -euo pipefail
build=${1:?build folder}
out=${2:?output png}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tools/build" "$work/home"
touch "$work/tools/pcap_to_trace.py"
cat > "$work/tools/build/pa_scan" <<'SCAN'
#!/bin/sh
cat <<'JSON'
{"cameras":[
 {"maker":"ZWO","product_name":"ASI585MC","vendor":"03C3","product":"585A","answers":true,"usb":3},
 {"maker":"QHYCCD","product_name":"QHY5III462C","vendor":"1618","product":"C462","answers":true,"usb":2}
],"error":null}
JSON
SCAN
chmod +x "$work/tools/build/pa_scan"
export HOME="$work/home" QUOREL_PROBE_TOOLS="$work/tools" XDG_RUNTIME_DIR="$work"
unset QUOREL_PROBE_AUTORUN
xvfb-run -a -s "-screen 0 1024x700x24" bash -c '
  "$0" & pid=$!
  sleep 6
  xwd -root -silent | convert xwd:- -crop 800x600+0+0 "$1"
  kill $pid' "$build/shell/Zerafin" "$out"
echo "wrote $out"
