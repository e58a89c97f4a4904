#!/usr/bin/env bash
# The device's programs can write its state folder, so any file there may be a link planted to
# lead the host side (the service, the supervisor, the view) out of the device. For each file
# the host writes or acts on, a link to a canary outside the device is planted before the device
# runs an update: the canary stays as it was, and no process but the device's own supervisor is
# ever signalled.
source "$(dirname "$0")/lib.sh"

drive=$(example_drive full-drive)
outside=$work/outside
mkdir "$outside"
canary=$outside/canary.txt
printf 'a host file, not the device'"'"'s\n' >"$canary"
mkdir "$outside/frames"
cp "$canary" "$outside/frames/0000.png"
before=$(cd "$outside" && find . -type f -exec sha256sum {} + | sort)

unchanged() {
  local now
  now=$(cd "$outside" && find . -type f -exec sha256sum {} + | sort)
  [ "$now" = "$before" ] || fail "$1: the host folder changed: $now"
}

# update_with LINK TARGET: a fresh device with .device/LINK a link to TARGET runs the full
# drive's update to its closing text (or its error), then is switched off.
update_with() {
  rm -rf "$device"
  new_device
  mkdir -p "$(dirname "$device/.device/$1")"
  rm -rf "${device:?}/.device/$1"
  ln -s "$2" "$device/.device/$1"
  boot_device
  insert_drive "$drive"
  wait_for 40 "the update to end" grep -qE 'Please remove|could not|failed' "$device/.device/screen.json"
  device_off
}

update_with debug.log "$canary"
unchanged "debug.log"
grep -qF "no debug log" "$boot_log" || fail "the refused debug log was not reported: $(tail -n 5 "$boot_log")"

update_with flash/area2.bin "$canary"
unchanged "flash/area2.bin"

update_with frames "$outside/frames"
unchanged "frames"

# supervisor.pid naming another upman-device (a view of the device), with that process's own
# start time: switching the device off from the view must not stop the view.
rm -rf "$device"
new_device
setsid "$bin/upman-device" view "$device" >"$work/view.log" 2>&1 &
view_pid=$!
trap '[ -z "$view_pid" ] || kill -KILL -- "-$view_pid" 2>/dev/null; cleanup' EXIT
wait_for 10 "the view's address" grep -q token= "$work/view.log"
address=$(head -n 1 "$work/view.log")
token=${address##*token=}
base=${address%%/\?token=*}
echo "$view_pid $(awk '{print $22}' "/proc/$view_pid/stat")" >"$device/.device/supervisor.pid"
answer=$(curl -s -m 10 -d '' -H "X-Upman-Token: $token" "$base/api/off")
[[ $answer == *"off already"* ]] || fail "switching off with a planted supervisor.pid said: $answer"
sleep 0.2
alive "$view_pid" || fail "the planted supervisor.pid made the view stop itself"
kill -TERM "$view_pid"
wait "$view_pid" || true
view_pid=
echo "host-side links: ok"
