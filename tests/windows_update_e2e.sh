#!/usr/bin/env bash
# The whole example update on Windows, under Wine: upman.exe serves a device folder made by
# `upman-device init`, whose programs are the Windows ones (console.exe, wceload.exe,
# msp430_bsl.dll); the full example drive, with a cabinet of the Windows console 2,0,0,0 and a
# Windows self-test program, becomes drive letter V: (a link in the prefix's dosdevices; U: is the unit tests' drive), and its
# arrival and removal reach the service as WM_DEVICECHANGE through its notification window. The
# result is checked from the device's files with the Linux tools, as the Linux scenario checks
# its own device: console 2.0 installed, the controller's memory programmed, the OS image in the
# flash and marked, the files copied, the self-test run, and upman.exe ending with the reboot
# status when the drive comes out.
#
#   windows_update_e2e.sh LINUX_BIN WINDOWS_BIN SOURCE_DIR DEV_BUILD_DIR WINE_PREFIX
#
# Exit status 77 (a skipped test) when the Windows programs have not been built.
set -uo pipefail

[ $# -eq 5 ] || { echo "usage: $0 LINUX_BIN WINDOWS_BIN SOURCE_DIR DEV_BUILD_DIR WINE_PREFIX" >&2; exit 2; }
bin=$(realpath "$1")
winbin=$2
source_dir=$(realpath "$3")
build_dir=$(realpath "$4")
prefix=$5
here=$(dirname "$(realpath "$0")")
scale=${UPMAN_WINE_TIME_SCALE:-0.05}

source "$(dirname "$(realpath "$0")")/wine/need-windows-programs"
need_windows_programs "$winbin"
winbin=$(realpath "$winbin")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(realpath -m "$prefix")

work=$(mktemp -d "${TMPDIR:-/tmp}/upman-wine-e2e.XXXXXX")
device=$work/device
drive=$work/drive
letter=v
service_pid=
console_pid=

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cleanup() {
  local status=$?
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  [ -n "$console_pid" ] && kill "$console_pid" 2>/dev/null
  rm -f "$WINEPREFIX/dosdevices/$letter:"
  "$here/wine/run-under-wine" --stop "$prefix" >/dev/null 2>&1
  if [ $status -ne 0 ]; then
    echo "--- the device's debug log:"
    tail -n 40 "$device/.device/debug.log" 2>/dev/null
    echo "--- upman.exe printed:"
    tail -n 20 "$work/upman.out" 2>/dev/null
  fi
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# wait_for SECONDS DESCRIPTION COMMAND...: polls until COMMAND succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  for _ in $(seq 1 $((seconds * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if [ -n "$service_pid" ] && ! kill -0 "$service_pid" 2>/dev/null; then
      fail "upman.exe ended while waiting for $what"
    fi
    sleep 0.1
  done
  fail "gave up waiting for $what"
}

debug_has() { grep -qF -- "$1" "$device/.device/debug.log"; }

# A Linux path as Wine's drive Z: shows it.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

"$here/wine/run-under-wine" --start "$prefix" || fail "cannot start Wine"
unset DISPLAY WAYLAND_DISPLAY

# The device, with the Windows programs where the simulator put its own.
"$bin/upman-device" init "$device" >/dev/null || fail "upman-device init failed"
cp "$winbin/console.exe" "$device/Nand Flash/console.exe"
cp "$winbin/msp430_bsl.dll" "$device/Nand Flash/msp430_bsl.dll"
cp "$winbin/wceload.exe" "$device/windows/wceload.exe"

# The drive: the full example for the Windows build, with the Windows console 2,0,0,0 in its
# cabinet and the Windows self-test program.
"$source_dir/scripts/make-drive" --windows "$winbin" "$source_dir/examples/full-drive" "$drive" \
  "$bin" >"$work/make-drive.out" 2>&1 || fail "make-drive --windows failed: $(cat "$work/make-drive.out")"
# Listed to a file first: grep -q would stop reading early and fail gcab (pipefail).
gcab -l "$drive/console.cab" >"$work/cabinet.list" && grep -q "^console.exe " "$work/cabinet.list" ||
  fail "the drive's cabinet holds no console.exe"
cmp -s "$winbin/selftest.exe" "$drive/selftest.exe" || fail "the drive's self-test is not the Windows one"

export UPMAN_DEVICE_ROOT UPMAN_TIME_SCALE=$scale
UPMAN_DEVICE_ROOT=$(windows_path "$device")

# The console application runs, as the device's OS starts it, before the service looks for it.
wine "$device/Nand Flash/console.exe" </dev/null >"$work/console.out" 2>&1 &
console_pid=$!
# The device starts its service with a command line of its own, which the service ignores.
wine "$winbin/upman.exe" --help /noui extra </dev/null >"$work/upman.out" 2>&1 &
service_pid=$!

# The drive goes in once the service listens for drives: its window is there.
ln -sfn "$drive" "$WINEPREFIX/dosdevices/$letter:"
# upman-send-drive.exe waits 5 s for the window; a loaded machine may take longer to start Wine
# and the service (whose start-up wait comes first), so it is asked again while it finds none.
sent=1
for _ in $(seq 1 12); do
  wine "$winbin/upman-send-drive.exe" --device "$UPMAN_DEVICE_ROOT" arrive "$letter" \
    >"$work/send.out" 2>&1
  sent=$?
  [ "$sent" = 1 ] || break
  kill -0 "$service_pid" 2>/dev/null || fail "upman.exe ended before it listened for drives"
done
[ "$sent" = 0 ] || fail "the arrival was not sent: $(cat "$work/send.out")"
wait_for 120 "the closing message" grep -qxF "Update complete. Please remove the USB drive." \
  "$device/.device/drawn-texts.log"
debug_has "No update files founded" && fail "the drive was found to hold no update"
# The window showed each step in its order before the closing message.
steps=$(grep -xF -e "Installing the console application..." -e "Updating the I/O controller..." \
          -e "Writing the new OS image..." -e "Update complete. Please remove the USB drive." \
          "$device/.device/drawn-texts.log" | awk '!seen[$0]++')
[ "$steps" = "Installing the console application...
Updating the I/O controller...
Writing the new OS image...
Update complete. Please remove the USB drive." ] || fail "the window showed the steps as: $steps"

# The drive comes out: the device reboots, which ends upman.exe with the reboot status. The
# sender says 0 (taken) or 3 (taken, and the service ended at it). Beside other tests a loaded
# machine has made the sending report no window taking the message (its wait or Wine's
# hung-window check ran out); it is asked again while upman.exe still runs.
sent=1
for _ in $(seq 1 12); do
  wine "$winbin/upman-send-drive.exe" --device "$UPMAN_DEVICE_ROOT" remove "$letter" \
    >"$work/send.out" 2>&1
  sent=$?
  [ "$sent" = 1 ] || break
  kill -0 "$service_pid" 2>/dev/null || { sent=0; break; }
done
[ "$sent" = 0 ] || [ "$sent" = 3 ] || fail "the removal was not sent ($sent): $(cat "$work/send.out")"
for _ in $(seq 1 300); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$service_pid" 2>/dev/null && fail "upman.exe did not end after the drive came out"
wait "$service_pid"
status=$?
service_pid=
[ "$status" = 75 ] || fail "upman.exe ended with $status, not the reboot status 75"

version=$("$bin/upman-tool" version --json "$device/Nand Flash/console.exe") ||
  fail "cannot read the installed console's version"
grep -q '"major": 2' <<<"$version" || fail "the console is not version 2: $version"
cmp -s "$drive/settings.ini" "$device/Nand Flash/settings.ini" || fail "settings.ini was not copied"
cmp -s "$drive/media/welcome.txt" "$device/Nand Flash/media/welcome.txt" || fail "media/ was not copied"
cmp -s -n "$(stat -c %s "$drive/nk.bin")" "$drive/nk.bin" "$device/.device/flash/area2.bin" ||
  fail "the flash does not hold the OS image"
grep -q "ok: console.exe" "$device/Nand Flash/selftest.log" || fail "the self-test found no console"
[ -n "$(tr -d '\377' <"$device/.device/msp430/memory.bin" | head -c 1)" ] ||
  fail "the controller memory is blank"
echo "update under Wine: ok"
