#!/usr/bin/env bash
# A device whose flash is nearly full (device.capacity_mb set just above what it holds): the
# start-up backup and a drive's CopyDir run into the capacity. The device reports the disk-full
# error where it reports errors (the backup's debug line), copies what fits whole and nothing
# past it, ends the update as it does after failed file operations, and nothing outside the
# device folder changes.
source "$(dirname "$0")/lib.sh"

host=$work/host
drive=$work/drive
mkdir -p "$host" "$drive/big"
echo canary >"$host/canary.txt"
mib=$((1 << 20))

# bytes FOLDER [find options...]: what the regular files below FOLDER hold.
bytes() {
  local folder=$1
  shift
  find "$folder" "$@" -type f -printf '%s\n' | awk '{ total += $1 } END { print total + 0 }'
}
# What the device's file system holds: the device folder without its state and the drive.
used() { bytes "$device" -path "$device/.device" -prune -o -path "$device/hdd" -prune -o; }

new_device
# Room for about half the application folder: its backup cannot be made, and a CopyDir of a few
# MiB more than the room fills the rest.
application=$(bytes "$device/Nand Flash")
capacity_mb=$((($(used) + application / 2) / mib))
"$bin/upman-device" set "$device" device.capacity_mb "$capacity_mb" >/dev/null
room=$((capacity_mb * mib - $(used)))
[ "$room" -ge 0 ] && [ "$room" -lt "$application" ] ||
  fail "no capacity between what the device holds and its backup (room $room)"
parts=$((room / mib + 3))
for i in $(seq 1 "$parts"); do head -c "$mib" /dev/urandom >"$drive/big/part$i.bin"; done

write_update_config "$drive" "Big copy" <<'EOF'
  <FileIO>
    <CopyDir src="\hdd\big" dest="\Nand\big"/>
  </FileIO>
EOF
drive_sums=$(cd "$drive" && find . -type f -exec sha256sum {} + | sort)
host_sums=$(cd "$host" && find . -exec ls -ld --time-style=+%s.%N {} + | sort)

boot_device
wait_for 20 "the start-up backup to fail for want of room" \
  debug_has "[UPDATE MANAGER] Application backup failed! Error = 0x00000070"
[ ! -e "$device/Nand/Backup" ] || fail "a backup that did not fit is there"
insert_drive "$drive"
wait_for 30 "the closing message" screen_has "Done. Please remove the USB drive."

[ "$(used)" -le $((capacity_mb * mib)) ] ||
  fail "the device holds $(used) bytes, more than its $capacity_mb MiB"
copied=0
for file in "$device/Nand/big/"*; do
  [ -e "$file" ] || continue
  cmp -s "$file" "$drive/big/${file##*/}" || fail "${file##*/} is not a whole copy"
  copied=$((copied + 1))
done
[ "$copied" -lt "$parts" ] || fail "all $parts files were copied past the capacity"
[ -z "$(find "$device" -path "$device/.device" -prune -o -name '.upman-new*' -print)" ] ||
  fail "a copy left a file on its way in"
[ "$drive_sums" = "$(cd "$drive" && find . -type f -exec sha256sum {} + | sort)" ] ||
  fail "the drive changed"
[ "$host_sums" = "$(cd "$host" && find . -exec ls -ld --time-style=+%s.%N {} + | sort)" ] ||
  fail "the folder outside the device changed"

# The device goes on: pulling the drive reboots it.
"$bin/upman-device" remove "$device" >/dev/null
wait_for 10 "the reboot" grep -q '^\[device\] boot 2' "$boot_log"
echo "device full: ok ($copied of $parts files copied into $room bytes of room)"
