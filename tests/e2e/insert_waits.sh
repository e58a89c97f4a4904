#!/usr/bin/env bash
# A drive inserted while the device's service does not listen yet (it starts to listen a while
# after each boot): `insert` waits until the service takes the drive, or says that the device did
# not see it and takes it out again; a drive inserted into a device that is off stays in, and
# `status` says the service has not seen it.
source "$(dirname "$0")/lib.sh"

# A start-up of 30 s x 0.1 = 3 s before the service listens: long enough to insert into.
scale=0.1
drive=$(example_drive files-only)
new_device

out=$("$bin/upman-device" insert "$device" "$drive" 2>&1) || fail "insert into a device that is off failed: $out"
[[ $out == *"(the device is off"* ]] || fail "insert into a device that is off said: $out"
boot_device
wait_for 10 "the boot line" grep -q '^\[device\] boot 1' "$boot_log"
status=$("$bin/upman-device" status "$device")
[[ $status == *"not seen by the service"* ]] || fail "status does not say the drive was not seen: $status"
[[ $("$bin/upman-device" status --json "$device") == *'"driveSeen": false'* ]] ||
  fail "status --json does not say the drive was not seen"
"$bin/upman-device" remove "$device" >/dev/null

# Once: no retry of the script's own. The service does not listen yet, so insert waits.
err=$work/insert.err
out=$("$bin/upman-device" insert "$device" "$drive" 2>"$err") || fail "insert failed: $out $(cat "$err")"
[[ $out == *"(1 listener)"* ]] || fail "insert did not wait for the service: $out"
grep -q "waiting up to 8 s for it to take the drive" "$err" || fail "insert did not say it waits: $(cat "$err")"
wait_for 20 "the closing message" screen_has "Done. Please remove the USB drive."
[[ $("$bin/upman-device" status --json "$device") == *'"driveSeen": true'* ]] ||
  fail "status --json does not say the drive was seen"
"$bin/upman-device" status "$device" | grep -q "not seen" && fail "status says a drive heard was not seen"
"$bin/upman-device" remove "$device" >/dev/null
wait_for 10 "the reboot" grep -q '^\[device\] boot 2' "$boot_log"

# A service that never listens (held stopped before it does): insert gives up, non-zero.
service_pid() { awk '{print $1; exit}' "$device/.device/service.pid" 2>/dev/null; }
service_runs() { local pid; pid=$(service_pid) && [ -n "$pid" ] && alive "$pid"; }
wait_for 10 "the second service" service_runs
service=$(service_pid)
kill -STOP "$service"
code=0
out=$("$bin/upman-device" insert "$device" "$drive" 2>&1) || code=$?
kill -CONT "$service"
[ "$code" = 1 ] || fail "insert into a device that never listens ended with $code: $out"
[[ $out == *"the device did not see the drive"* ]] || fail "insert did not say the device did not see it: $out"
[ ! -e "$device/.device/drive" ] || fail "the drive not seen is still in"

# The device goes off while insert waits: insert says so at once.
device_off
boot_device
wait_for 10 "the third boot" grep -q '^\[device\] boot 3' "$boot_log"
"$bin/upman-device" insert "$device" "$drive" >"$work/insert.out" 2>&1 &
inserting=$!
wait_for 5 "insert to wait" grep -q "waiting up to" "$work/insert.out"
kill -INT "$boot_pid"
code=0
wait "$inserting" || code=$?
[ "$code" = 1 ] || fail "insert into a device switched off while it waits ended with $code"
grep -q "the device went off" "$work/insert.out" || fail "insert did not say the device went off: $(cat "$work/insert.out")"
echo "insert waits: ok"
