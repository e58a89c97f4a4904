#!/usr/bin/env bash
# What upman-device and upman say when they are asked for help or given something wrong: one
# line and exit code 2 for a mistake, help on every subcommand, and a hint to start the service
# through upman-device.
source "$(dirname "$0")/lib.sh"

# expect_exit CODE TEXT COMMAND...: the exit code, TEXT in what it printed, and a mistake said
# in one line.
expect_exit() {
  local code=$1 text=$2 got=0 out
  shift 2
  out=$("$@" 2>&1) || got=$?
  [ "$got" = "$code" ] || fail "'$*' ended with $got, not $code: $out"
  [[ $out == *"$text"* ]] || fail "'$*' did not say '$text': $out"
  if [ "$code" != 0 ]; then
    [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] || fail "'$*' said more than a line: $out"
    [ "${#out}" -le 300 ] || fail "'$*' said too much: $out"
  fi
}

dev=$bin/upman-device
new_device
expect_exit 2 "unknown subcommand 'frobnicate'" "$dev" frobnicate
expect_exit 2 "unknown subcommand 'frobnicate'" "$dev" frobnicate "$device"
expect_exit 0 "Usage: upman-device [OPTIONS] SUBCOMMAND" "$dev" help
expect_exit 0 "Usage: upman-device [OPTIONS] SUBCOMMAND" "$dev" --help
expect_exit 0 "Subcommands:" "$dev" help
expect_exit 0 "upman-tool 0.1.0" "$bin/upman-tool" --version
expect_exit 0 "usage: upman-version-block" "$bin/upman-version-block" --help
expect_exit 2 "no OUTPUT file given" "$bin/upman-version-block" --version 1,2,3,4
expect_exit 0 "upman-device 0.1.0" "$dev" --version
expect_exit 2 "A subcommand is required" "$dev"
for command in init boot insert remove status set help; do
  expect_exit 0 "$command" "$dev" "$command" --help
done
expect_exit 0 "power.cut_after_writes" "$dev" set --help
expect_exit 0 "--unconfined" "$dev" boot --help
expect_exit 2 "The following argument was not expected: extra" "$dev" status "$device" extra
for scale in abc 0 -1 inf nan 1e400; do
  expect_exit 2 "--time-scale wants a number greater than 0" "$dev" boot "$device" --time-scale "$scale"
done
[ ! -e "$device/.device/supervisor.pid" ] || fail "a refused boot left its mark"

# A settings file the device could not use is named before anything starts.
cp "$device/.device/settings.ini" "$work/settings.ini"
echo "time.scale = 0" >>"$device/.device/settings.ini"
expect_exit 2 "time.scale wants a number greater than 0, not '0'" "$dev" boot "$device"
echo "a line without an equals sign" >>"$device/.device/settings.ini"
expect_exit 2 "expected 'key = value'" "$dev" boot "$device"
expect_exit 2 "expected 'key = value'" "$dev" set "$device" msp430.port 2
cp "$work/settings.ini" "$device/.device/settings.ini"
expect_exit 2 "UPMAN_TIME_SCALE = 'fast' is not" env UPMAN_TIME_SCALE=fast "$dev" boot "$device"

# A drive inserted into a device that is off is not seen at its next boot.
drive=$(example_drive files-only)
expect_exit 0 "the device is off: it will not see this drive" "$dev" insert "$device" "$drive"
expect_exit 0 "drive out" "$dev" remove "$device"
mkdir "$work/no-config"
expect_exit 0 "holds no update.config; the device will find no update on it" "$dev" insert "$device" "$work/no-config"
expect_exit 0 "drive out" "$dev" remove "$device"

# A refused init leaves nothing behind, and init then works: in a new folder and in an empty one.
for version in 1,2 1,2,3,99999 1,2,3,x; do
  expect_exit 2 "--console-version" "$dev" init "$work/refused" --console-version "$version"
  [ ! -e "$work/refused" ] || fail "init --console-version $version left $(ls -A "$work/refused")"
done
expect_exit 2 "--screen wants" "$dev" init "$work/refused" --screen 10x10
[ ! -e "$work/refused" ] || fail "init --screen 10x10 left a folder"
mkdir "$work/empty"
expect_exit 2 "--console-version" "$dev" init "$work/empty" --console-version 1,2
[ -z "$(ls -A "$work/empty")" ] || fail "a refused init filled an empty folder: $(ls -A "$work/empty")"
[ -z "$(ls -A "$work" | grep '\.init-')" ] || fail "init left its scaffold: $(ls -A "$work")"
for folder in refused empty; do
  expect_exit 0 "A new device is in" "$dev" init "$work/$folder" --console-version 1,2,0,0
  [ "$("$bin/upman-tool" version "$work/$folder/Nand Flash/console.exe" | sed -n 's/^major: //p')" = 1 ] ||
    fail "the device init made in $folder has no console of version 1.2"
done
expect_exit 2 "is a device already" "$dev" init "$work/refused"
# An empty folder named through a link: the device goes into the folder, the link stays.
mkdir "$work/linked"
ln -s "$work/linked" "$work/link"
expect_exit 0 "A new device is in" "$dev" init "$work/link"
[ -L "$work/link" ] && [ -d "$work/linked/.device" ] || fail "init replaced the link instead of filling its folder"

# The service alone: only on a device, started through upman-device.
mkdir "$work/plain"
# The device starts its service with whatever command line, and the service ignores it: the
# same answers with arguments, "--help" among them, as without.
for args in "" "--help" "--frob extra"; do
  # shellcheck disable=SC2086
  expect_exit 2 "upman-device boot" env -u UPMAN_DEVICE_ROOT "$bin/upman" $args
  # shellcheck disable=SC2086
  expect_exit 2 "is not a simulated device" env UPMAN_DEVICE_ROOT="$work/plain" "$bin/upman" $args
done
[ ! -e "$work/plain/.device" ] || fail "upman made a device of a plain folder"
expect_exit 2 "is not a simulated device" "$dev" status "$work/plain"

# On a device the service comes up with a command line as without one (its record names it)
# and ends at a termination signal with the same status.
service_status() {
  rm -f "$device/.device/service.pid"
  UPMAN_DEVICE_ROOT="$device" "$bin/upman" "$@" >"$work/service.out" 2>&1 &
  local pid=$! status=0 _
  for _ in $(seq 1 600); do
    [ -s "$device/.device/service.pid" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  read -r recorded _ <"$device/.device/service.pid" ||
    fail "upman $* did not come up: $(cat "$work/service.out")"
  [ "$recorded" = "$pid" ] || fail "upman $* is not the service on record"
  kill -TERM "$pid"
  wait "$pid" || status=$?
  echo "$status"
}
plain_status=$(service_status)
[ "$(service_status --help)" = "$plain_status" ] || fail "upman --help ran otherwise than upman"
[ "$(service_status --frob extra)" = "$plain_status" ] || fail "upman --frob ran otherwise"
echo "device words: ok"
