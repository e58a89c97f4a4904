#!/usr/bin/env bash
# The controller library returning an error code: its code in the debug output, the error text
# on the screen, and the controller untouched.
source "$(dirname "$0")/lib.sh"

drive=$work/drive
mkdir "$drive"
cp "$source_dir/examples/full-drive/firmware.txt" "$drive/"
cat >"$drive/update.config" <<'CONFIG'
<?xml version="1.0" encoding="utf-8"?>
<update>
  <title>Controller update</title>
  <removetext>Please remove the USB drive.</removetext>
  <window><FullScreen>1</FullScreen></window>
  <io>
    <updatetext>Updating the I/O controller...</updatetext>
    <errortext>The I/O controller could not be updated.</errortext>
    <updatefilename>firmware.txt</updatefilename>
    <port>1</port>
  </io>
</update>
CONFIG
new_device
"$bin/upman-device" set "$device" msp430.fail_code 5 >/dev/null
boot_device
insert_drive "$drive"
wait_for 20 "the error text" screen_has "The I/O controller could not be updated."
grep -q '"messageIsError": true' "$device/.device/screen.json" || fail "the message is not shown as an error"
debug_has "MSP430 update error! Error = 5" || fail "no controller error code in the debug output"
if [ -f "$device/.device/msp430/memory.bin" ] &&
  [ -n "$(tr -d '\377' <"$device/.device/msp430/memory.bin" | head -c 1)" ]; then
  fail "the controller memory was written"
fi
echo "controller error: ok"
