#!/usr/bin/env bash
# An update that deletes the console program from the application folder and from the backup:
# each boot restores a backup without it and reboots, three times, and the fourth boot gives up
# on the application-error text.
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
    <DeleteFile name="\Nand\Backup\console.exe"/>
  </FileIO>
</update>
CONFIG
new_device
boot_device
insert_drive "$drive"
wait_for 20 "the closing message" screen_has "Removed. Please remove the USB drive."
"$bin/upman-device" remove "$device" >/dev/null
wait_for 30 "three recoveries and a fourth boot" grep -q '^\[device\] boot 5' "$boot_log"
wait_for 10 "the application-error text" screen_has "There has been an error in the application!"
grep -q '"messageIsError": true' "$device/.device/screen.json" || fail "the message is not shown as an error"
wait_for 10 "the recovery to give up" debug_has "Resotre File Failed!"
counter_is 3 || fail "the recovery counter is $(recovery_counter), not 3"
[ "$(grep -c '^debug: Resotre File Failed' "$boot_log")" = 1 ] || fail "an earlier boot gave up"
[ "$(boots)" = 5 ] || fail "the device booted $(boots) times"
echo "recovery gives up: ok"
