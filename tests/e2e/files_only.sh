#!/usr/bin/env bash
# A drive with nothing but file operations: the files land, the application stays as it was, and
# pulling the drive reboots the device.
source "$(dirname "$0")/lib.sh"

drive=$(example_drive files-only)
new_device --console-version 1,0,0,0
boot_device
insert_drive "$drive"
wait_for 20 "the closing message" screen_has "Done. Please remove the USB drive."
cmp -s "$drive/settings.ini" "$device/Nand Flash/settings.ini" || fail "settings.ini was not copied"
[ "$(console_major)" = 1 ] || fail "the console application changed"
[ ! -e "$device/.device/flash/area2.bin" ] || fail "the flash was written"
"$bin/upman-device" remove "$device" >/dev/null
wait_for 10 "the reboot" grep -q '^\[device\] boot 2' "$boot_log"
echo "files only: ok"
