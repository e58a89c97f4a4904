#!/usr/bin/env bash
# The simulator's own commands around a running device: status before, during and after a boot,
# settings, the frames of the screen, the two kinds of lines `boot` prints, and Ctrl-C leaving
# nothing running.
source "$(dirname "$0")/lib.sh"

expect_exit() {  # expect_exit CODE TEXT COMMAND...: the exit code, and TEXT in what it printed
  local code=$1 text=$2 got=0 out
  shift 2
  out=$("$@" 2>&1) || got=$?
  [ "$got" = "$code" ] || fail "'$*' ended with $got, not $code: $out"
  [[ $out == *"$text"* ]] || fail "'$*' did not say '$text': $out"
  [ "$(printf '%s\n' "$out" | wc -l)" -le 3 ] || [ "$code" = 0 ] || fail "'$*' said more than a line: $out"
}

mkdir "$work/plain"
expect_exit 2 "is not a simulated device" "$bin/upman-device" status "$work/plain"
expect_exit 2 "is not a simulated device" "$bin/upman-device" set "$work/plain" msp430.port 2
expect_exit 2 "unknown setting 'flash.speed'" \
  "$bin/upman-device" init "$work/other" --set flash.speed=3
new_device --set wceload.fail_code=3
expect_exit 0 "running:      no" "$bin/upman-device" status "$device"
expect_exit 2 "the known ones are screen.width" "$bin/upman-device" set "$device" flash.speed 3
expect_exit 2 "msp430.fail_code wants a whole number" "$bin/upman-device" set "$device" msp430.fail_code x
expect_exit 2 "time.scale wants a number" "$bin/upman-device" set "$device" time.scale -1
expect_exit 0 "msp430.port = 2" "$bin/upman-device" set "$device" msp430.port 2
grep -qx "msp430.port = 2" "$device/.device/settings.ini" || fail "the setting was not written"
grep -qx "wceload.fail_code = 3" "$device/.device/settings.ini" || fail "init --set was not written"

boot_device
wait_for 10 "the console's window" console_runs
expect_exit 0 "running:      yes" "$bin/upman-device" status "$device"
expect_exit 2 "runs already" "$bin/upman-device" boot "$device"
drive=$(example_drive files-only)
insert_drive "$drive"
wait_for 20 "the closing message" screen_has "Done. Please remove the USB drive."
next=$(cat "$device/.device/frames/next")
status=$("$bin/upman-device" status --json "$device")
frame=$(printf '%s\n' "$status" | sed -n 's/^  "newestFrame": "\(.*\)",$/\1/p')
[ -f "$frame" ] || fail "status names no newest frame: $status"
[[ $status == *'"message": "Done. Please remove the USB drive."'* ]] || fail "status misses the screen: $status"
# The screen's keys one level deeper than the status's own, its closing brace at theirs.
printf '%s\n' "$status" | grep -qx '    "message": "Done. Please remove the USB drive.",' &&
  printf '%s\n' "$status" | grep -qx '  },' || fail "the screen in status --json is not indented: $status"
[[ $status == *'"boots": 1'* ]] || fail "status misses the boots: $status"
# The newest frame is the screen, unless a repaint came in between.
cmp -s "$frame" "$device/.device/screen.png" || [ "$(cat "$device/.device/frames/next")" != "$next" ] ||
  fail "the newest frame is not the screen"
[ "$(ls "$device/.device/frames" | grep -c '\.png$')" -ge 2 ] || fail "fewer than two frames"

grep -q '^\[device\] boot 1: ' "$boot_log" || fail "no boot event"
grep -q '^debug: \[UPDATE MANAGER\] Found USB Drive' "$boot_log" || fail "no debug line"
grep -v -e '^\[device\] ' -e '^debug: ' "$boot_log" && fail "a line of neither kind"

# Ctrl-C: the supervisor ends and no process of its session is left.
sid=$boot_pid
kill -INT "$boot_pid"
for _ in $(seq 1 100); do alive "$sid" || break; sleep 0.1; done
alive "$sid" && fail "the device did not stop after Ctrl-C"
wait "$boot_pid" || fail "boot ended with an error after Ctrl-C"
boot_pid=
left=$(pgrep -s "$sid" || true)
[ -z "$left" ] || fail "still running after Ctrl-C: $(ps -o pid,args -p "$left" | tail -n +2)"
expect_exit 0 "running:      no" "$bin/upman-device" status "$device"
[ ! -e "$device/.device/supervisor.pid" ] || fail "the supervisor's mark is left"
echo "device commands: ok"
