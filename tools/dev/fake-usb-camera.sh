#!/usr/bin/env bash
# Makes a folder that looks like the system's USB device folder with one
# camera on it, for trying a sweep on a machine without a USB bus:
#   tools/dev/fake-usb-camera.sh <folder> [VID PID MAKER PRODUCT]
#   ZERAFIN_USB_SYSFS=<folder> ./scripts/run.sh
# Each device is a subfolder holding the files the kernel has for it:
# idVendor and idProduct (four hex digits), manufacturer, product, speed (in
# Mbit/s; 480 is a USB 2 port) and descriptors (the device descriptor and the
# first configuration, as the kernel gives them). Defaults: 03c3 120a ZWO
# "ASI120MM Mini".
set -euo pipefail
folder=${1:?folder}
vid=${2:-03c3}
pid=${3:-120a}
maker=${4:-ZWO}
product=${5:-ASI120MM Mini}
device="$folder/1-1"
mkdir -p "$device"
printf '%s\n' "$vid" > "$device/idVendor"
printf '%s\n' "$pid" > "$device/idProduct"
printf '%s\n' "$maker" > "$device/manufacturer"
printf '%s\n' "$product" > "$device/product"
printf '480\n' > "$device/speed"
# Device descriptor (USB 2.0, 64-byte control pipe, the ids little-endian),
# then one configuration: a vendor interface with a bulk IN and a bulk OUT
# endpoint of 512 bytes.
printf "\\x12\\x01\\x00\\x02\\x00\\x00\\x00\\x40\\x${vid:2:2}\\x${vid:0:2}\\x${pid:2:2}\\x${pid:0:2}\\x00\\x01\\x01\\x02\\x03\\x01" > "$device/descriptors"
printf '\x09\x02\x20\x00\x01\x01\x00\x80\x64\x09\x04\x00\x00\x02\xff\x00\x00\x00\x07\x05\x81\x02\x00\x02\x00\x07\x05\x02\x02\x00\x02\x00' >> "$device/descriptors"
echo "A camera $vid:$pid ($maker $product) on a USB 2 port in $folder"
