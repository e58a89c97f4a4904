#!/usr/bin/env bash
# An OS image whose CRC does not match: the error text stays on the screen, the flash is not
# written, and pulling the drive out no longer reboots the device.
source "$(dirname "$0")/lib.sh"

drive=$work/drive
mkdir "$drive"
cat >"$drive/update.config" <<'CONFIG'
<?xml version="1.0" encoding="utf-8"?>
<update>
  <title>OS update</title>
  <removetext>Please remove the USB drive.</removetext>
  <window><FullScreen>1</FullScreen></window>
  <os>
    <updatetext>Writing the new OS image...</updatetext>
    <errortext>The OS image could not be written.</errortext>
    <updatefilename>nk.bin</updatefilename>
  </os>
</update>
CONFIG
head -c 307200 /dev/urandom >"$drive/nk.bin"
"$bin/upman-tool" image stamp "$drive/nk.bin" >/dev/null
# One byte changed after stamping, inside what the CRC covers.
printf '\x5a' | dd of="$drive/nk.bin" bs=1 seek=1000 conv=notrunc status=none
new_device
boot_device
insert_drive "$drive"
wait_for 20 "the error text" screen_has "The OS image could not be written."
grep -q '"messageIsError": true' "$device/.device/screen.json" || fail "the message is not shown as an error"
debug_has "NK Rom CRC Check Failed" || fail "no CRC failure in the debug output"
# The text has no line end; the supervisor shows it while the device runs, not at its end.
wait_for 5 "the CRC failure echoed" grep -q '^debug: NK Rom CRC Check Failed' "$boot_log"
"$bin/upman-device" remove "$device" >/dev/null
# The service halts in the failed step; give it far more than a removal needs (100 s of the
# device's time at the default scale) and make sure it stayed put.
sleep 0.5
[ "$(boots)" = 1 ] || fail "the device rebooted after a failed update"
screen_has "The OS image could not be written." || fail "the error text went away"
[ ! -s "$device/.device/flash/area2.bin" ] || fail "the flash was written"
echo "bad OS image: ok"
