#!/usr/bin/env bash
# Drives that hold FIFOs where the device expects files: one as update.config, one inside a
# CopyDir source and one as a CopyFile source. The service reads none of them (a FIFO would
# wait for a writer for ever), applies what else the drive brings and goes on to the next drive.
source "$(dirname "$0")/lib.sh"

first=$work/fifo-config
mkdir "$first"
mkfifo "$first/update.config"

second=$work/fifo-files
mkdir -p "$second/media"
mkfifo "$second/media/pipe" "$second/pipe"
echo "after the FIFO" >"$second/after.txt"
cat >"$second/update.config" <<'CONFIG'
<?xml version="1.0" encoding="utf-8"?>
<update>
  <title>Files</title>
  <removetext>Files copied. Please remove the USB drive.</removetext>
  <window><FullScreen>1</FullScreen></window>
  <FileIO>
    <CopyDir src="\hdd\media" dest="\Nand Flash\media"/>
    <CopyFile src="\hdd\pipe" dest="\Nand Flash\pipe"/>
    <CopyFile src="\hdd\after.txt" dest="\Nand Flash\after.txt"/>
  </FileIO>
</update>
CONFIG

new_device --console-version 1,0,0,0
boot_device
insert_drive "$first"
wait_for 20 "the FIFO configuration to be judged" debug_has "No update files founded"
"$bin/upman-device" remove "$device" >/dev/null

insert_drive "$second"
wait_for 20 "the closing message" screen_has "Files copied. Please remove the USB drive."
cmp -s "$second/after.txt" "$device/Nand Flash/after.txt" || fail "the file after the FIFO was not copied"
[ ! -e "$device/Nand Flash/pipe" ] || fail "the FIFO was copied"
[ ! -e "$device/Nand Flash/media/pipe" ] || fail "the FIFO in the folder was copied"
[ -d "$device/Nand Flash/media" ] || fail "the CopyDir destination was not made"
[ "$(boots)" = 1 ] || fail "the device booted $(boots) times"
echo "special files: ok"
