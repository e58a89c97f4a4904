#!/usr/bin/env bash
# An update that deletes the console program: the next boot finds no console window, restores
# the application folder from the backup and reboots; the boot after that finds the console up
# and sets the recovery counter back to 0.
source "$(dirname "$0")/lib.sh"

drive=$work/drive
mkdir "$drive"
cat >"$drive/update.config" <<'CONFIG'
<?xml version="1.0" encoding="utf-8"?>
<update>
  <title>Clean-up</title>
  <removetext>Removed. Please remove the USB drive.</removetext>
  <window><FullScreen>1</FullScreen></window>
  <FileIO>
    <DeleteFile name="\Nand Flash\console.exe"/>
  </FileIO>
</update>
CONFIG
new_device --console-version 1,0,0,0
boot_device
insert_drive "$drive"
wait_for 20 "the closing message" screen_has "Removed. Please remove the USB drive."
[ ! -e "$device/Nand Flash/console.exe" ] || fail "the console program is still there"
[ -f "$device/Nand/Backup/console.exe" ] || fail "no backup of the console program"
"$bin/upman-device" remove "$device" >/dev/null
wait_for 10 "the boot without a console" grep -q '^\[device\] boot 2' "$boot_log"
wait_for 20 "the recovery's reboot" grep -q '^\[device\] boot 3' "$boot_log"
wait_for 10 "the restored console" console_runs
[ -f "$device/Nand Flash/console.exe" ] || fail "the console program was not restored"
wait_for 10 "the recovery counter back at 0" counter_is 0
grep -q "no console application" "$boot_log" || fail "boot 2 had a console application"
echo "console deleted: ok"
