#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Does nothing when all of them are already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev qcoro-qt6-dev
  nlohmann-json3-dev libssl-dev openssl
  libgtest-dev libgmock-dev
  python3 python3-cryptography tar gzip procps
  fonts-material-design-icons-iconfont fonts-wqy-microhei xvfb xauth x11-apps imagemagick xdotool
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm fetches the newer icon font below.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if [ ${#missing[@]} -ne 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The window's icons need glyphs (usb_off, radar, stop_circle) that the Debian
# icon font predates; the npm package "material-icons" ships a newer font file.
# The window's CMake looks for it here.
icon_prefix=/usr/local/share/zerafin/npm
# The text font, Nunito (OFL), comes from the npm package "@fontsource/nunito".
icon_font="$icon_prefix/node_modules/material-icons/iconfont/material-icons.woff2"
text_font="$icon_prefix/node_modules/@fontsource/nunito/files/nunito-latin-500-normal.woff"
if [ ! -f "$icon_font" ] || [ ! -f "$text_font" ]; then
  echo "setup: installing the material-icons and Nunito fonts (npm)" >&2
  "${sudo_cmd[@]}" mkdir -p "$icon_prefix"
  "${sudo_cmd[@]}" npm install --no-audit --no-fund --prefix "$icon_prefix" material-icons@1.13.14 @fontsource/nunito@5.3.0 >&2
fi
