#!/usr/bin/env bash
# A drive with every kind of update on a console with application 1.0: the closing message,
# the device rebooting into application 2.0 when the drive comes out, the controller, flash and
# files updated, and an application drive of the same version finding nothing to do afterwards.
source "$(dirname "$0")/lib.sh"

drive=$(example_drive full-drive)
new_device --console-version 1,0,0,0
boot_device
insert_drive "$drive"
wait_for 25 "the closing message" screen_has "Update complete. Please remove the USB drive."
grep -q '"messageIsError": false' "$device/.device/screen.json" || fail "the closing message is an error"
"$bin/upman-device" remove "$device" >/dev/null
wait_for 10 "the reboot" grep -q '^\[device\] boot 2' "$boot_log"
wait_for 10 "the new console application" console_runs

[ "$(console_major)" = 2 ] || fail "the console is version $(console_major), not 2"
cmp -s "$drive/settings.ini" "$device/Nand Flash/settings.ini" || fail "settings.ini was not copied"
cmp -s "$drive/media/welcome.txt" "$device/Nand Flash/media/welcome.txt" || fail "media/ was not copied"
cmp -s -n "$(stat -c %s "$drive/nk.bin")" "$drive/nk.bin" "$device/.device/flash/area2.bin" ||
  fail "the flash does not hold the OS image"
[ -f "$device/Nand Flash/selftest.log" ] || fail "the self-test did not run"
# Firmware reached the controller: its memory is no longer blank.
[ -n "$(tr -d '\377' <"$device/.device/msp430/memory.bin" | head -c 1)" ] ||
  fail "the controller memory is blank"
debug_has "No update files founded" && fail "the first drive found nothing to do"

# The application on the drive is now the one installed: nothing pending.
again=$work/again
mkdir "$again"
cp "$drive/console.cab" "$again/"
sed -n '1,/<\/ui>/p' "$drive/update.config" >"$again/update.config"
echo '</update>' >>"$again/update.config"
insert_drive "$again"
wait_for 10 "the drive to be judged" debug_has "No update files founded"
[ "$(boots)" = 2 ] || fail "the device booted $(boots) times"
echo "full update: ok"
