#!/bin/bash
# Launcher of the vendor probes on this platform.
#
# Environment: PROBE_OUT (the folder to work in, required), PROBE_VENDOR
# ("zwo", "playerone", "qhy" or "touptek"), PROBE_USB_VENDOR, PROBE_PRODUCT
# and, for "zwo", PROBE_NAME.
#
# Runs the vendor probe with libusbtap preloaded and its trace going to
# probe-out/usb-trace.txt, passes the probe's output through as it comes,
# and after a successful run packs probe-out into
# probe-out/<vendor>-<YYYYMMDD>-<HHMMSS>.tar.gz. Exits with the probe's status.
set -u

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)" || exit 2

fail() {
  echo "probe_camera.sh: $*" >&2
  exit 2
}

[ -n "${PROBE_OUT:-}" ] || fail "PROBE_OUT is not set"
[ -d "$PROBE_OUT" ] || fail "PROBE_OUT is not a folder: $PROBE_OUT"

vendor="${PROBE_VENDOR:-}"
case "$vendor" in
  zwo) candidates=(asi_probe) ;;
  playerone) candidates=(p1_probe) ;;
  qhy) candidates=(qhy_probe) ;;
  touptek) candidates=(toup_probe qhy_probe) ;;
  *) fail "no vendor probe for PROBE_VENDOR '$vendor'" ;;
esac

probe=""
for name in "${candidates[@]}"; do
  if [ -f "$here/build/$name" ] && [ -x "$here/build/$name" ]; then
    probe="$here/build/$name"
    break
  fi
done
[ -n "$probe" ] || fail "the vendor probe for '$vendor' (${candidates[*]}) is missing from $here/build"

out="$PROBE_OUT/probe-out"
mkdir -p "$out" || fail "cannot make $out"
trace="$out/usb-trace.txt"

case "$(uname -s)" in
  Darwin) tap="$here/build/libusbtap.dylib"; preload_var=DYLD_INSERT_LIBRARIES ;;
  *) tap="$here/build/libusbtap.so"; preload_var=LD_PRELOAD ;;
esac

# The trace library goes into the probe only, not into this script's other
# commands: the probe starts the trace file anew, and the programs it starts
# add to it. They find the trace to add to by USBTAP_TRACE_FILE, which the
# trace library sets; one inherited from an earlier traced run (a saved
# environment) would make this run add to that run's trace, so it goes.
unset USBTAP_TRACE_FILE
probe_env=("IOKIT_TRACE=$trace")
if [ -f "$tap" ]; then
  inherited="${!preload_var:-}"
  probe_env+=("$preload_var=${inherited:+$inherited:}$tap")
  traced="yes"
else
  echo "probe_camera.sh: $tap is missing; the probe runs without a USB trace" >&2
  traced="no (libusbtap missing)"
fi

started="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "Running $(basename "$probe") for ${PROBE_USB_VENDOR:-?}:${PROBE_PRODUCT:-?} (USB trace: $traced)"

# The probe's standard output is shown as it comes and kept in probe-out.
env "${probe_env[@]}" "$probe" | tee "$out/probe-output.txt"
status=${PIPESTATUS[0]}

{
  echo "probe: $(basename "$probe")"
  echo "vendor tag: $vendor"
  echo "usb vendor: ${PROBE_USB_VENDOR:-}"
  echo "usb product: ${PROBE_PRODUCT:-}"
  echo "usb trace: $traced"
  echo "started: $started"
  echo "ended: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "exit status: $status"
  echo "platform: $(uname -sm)"
} > "$out/run-info.txt"

if [ "$status" -ne 0 ]; then
  echo "probe_camera.sh: $(basename "$probe") failed with status $status" >&2
  exit "$status"
fi

stamp="$(date +%Y%m%d-%H%M%S)"
archive="$out/$vendor-$stamp.tar.gz"
# Packed under a name that does not end in .tar.gz and moved into place once
# whole, so that a cut-off pack is never taken for the result.
partial="$PROBE_OUT/.$vendor-$stamp.partial"
if ! COPYFILE_DISABLE=1 tar -czf "$partial" -C "$PROBE_OUT" --exclude='*.tar.gz' probe-out; then
  rm -f "$partial"
  echo "probe_camera.sh: could not pack $out" >&2
  exit 1
fi
if ! mv -f "$partial" "$archive"; then
  rm -f "$partial"
  echo "probe_camera.sh: could not move the archive into $out" >&2
  exit 1
fi
echo "Packed probe-out/$(basename "$archive")"
exit 0
