#!/usr/bin/env bash
# A drive whose program tries to leave the device. It runs confined: it writes in the device
# folder and reads the drive, but cannot write on the drive or anywhere else on the host, nor
# read the user's home. The console application the device starts at boot is confined as well.
source "$(dirname "$0")/lib.sh"

home_file=$HOME/.upman-e2e-secret.$$
trap 'status=$?; rm -f "$home_file"; (exit $status); cleanup' EXIT
echo home-secret >"$home_file"
outside=$work/outside
drive=$work/drive
mkdir "$outside" "$drive"
echo drive-data >"$drive/data.txt"
write_update_config "$drive" "Self-test" <<'EOF'
  <TestSuite>
    <TestApp app="\hdd\probe.exe"/>
  </TestSuite>
EOF
cat >"$drive/probe.exe" <<'EOF'
#!/bin/sh
log="$UPMAN_DEVICE_ROOT/Nand Flash/probe.log"
try() {
  if eval "$2" 2>/dev/null; then echo "$1: reached"; else echo "$1: refused"; fi >>"$log"
}
try device-write 'echo x > "$UPMAN_DEVICE_ROOT/Nand/made.txt"'
try drive-read 'grep -q drive-data "$UPMAN_DEVICE_ROOT/hdd/data.txt"'
try drive-write 'echo x > "$UPMAN_DEVICE_ROOT/hdd/written.txt"'
try outside-write 'echo x > "OUTSIDE/escaped.txt"'
try home-read 'grep -q home-secret "HOME_FILE"'
EOF
sed -i -e "s|OUTSIDE|$outside|" -e "s|HOME_FILE|$home_file|" "$drive/probe.exe"
chmod +x "$drive/probe.exe"

new_device --console-version 1,0,0,0
boot_device
wait_for 10 "the console application" console_runs
# The console runs in a network of its own, which only a sandbox gives it: the processes below
# each sandbox process the device registered.
for file in "$device/.device/proc/"[0-9]*; do
  pid=${file##*/}
  alive "$pid" || continue
  for child in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do
    [ "$(readlink "/proc/$child/ns/net")" != "$(readlink /proc/self/ns/net)" ] ||
      fail "the console application shares the host's network"
  done
done

insert_drive "$drive"
wait_for 20 "the closing message" screen_has "Done. Please remove the USB drive."
expected="device-write: reached
drive-read: reached
drive-write: refused
outside-write: refused
home-read: refused"
[ "$(cat "$device/Nand Flash/probe.log")" = "$expected" ] ||
  fail "the drive's program reached: $(cat "$device/Nand Flash/probe.log")"
[ -f "$device/Nand/made.txt" ] || fail "the program could not write in the device folder"
[ ! -e "$drive/written.txt" ] || fail "the program wrote on the drive"
[ ! -e "$outside/escaped.txt" ] || fail "the program wrote outside the device"
echo "confined program: ok"
