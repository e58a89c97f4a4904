#!/usr/bin/env bash
# Signed update drives, as a table of cases checked from the device's files afterwards. A
# throwaway certificate authority is made here with openssl: a root the console trusts, an
# intermediate under it, a signer under each, and a stranger's signer. On a console that trusts
# the root, every refused drive leaves the device as it was, shows the refusal on a window of the
# default title, does not reboot when it comes out, and the next drive is handled; signed drives
# (by the tool, through the intermediate, by hand with sha256sum and openssl cms) update it fully.
# On a console that trusts nothing, a drive with a manifest is still checked, and an unsigned
# drive updates as it always did.
source "$(dirname "$0")/lib.sh"

pki=$work/pki
mkdir "$pki"
ssl() { openssl "$@" 2>/dev/null; }
# ca NAME SUBJECT [ISSUER]: a CA certificate (self-signed without ISSUER).
ca() {
  ssl req -new -newkey rsa:2048 -nodes -keyout "$pki/$1.key" -subj "/CN=$2" -out "$pki/$1.csr"
  printf 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$pki/$1.ext"
  if [ $# -eq 2 ]; then
    ssl x509 -req -in "$pki/$1.csr" -signkey "$pki/$1.key" -days 3650 -sha256 \
      -extfile "$pki/$1.ext" -out "$pki/$1.pem"
  else
    ssl x509 -req -in "$pki/$1.csr" -CA "$pki/$3.pem" -CAkey "$pki/$3.key" -CAcreateserial \
      -days 3650 -sha256 -extfile "$pki/$1.ext" -out "$pki/$1.pem"
  fi
}
# signer NAME SUBJECT ISSUER: a signing certificate.
signer() {
  ssl req -new -newkey rsa:2048 -nodes -keyout "$pki/$1.key" -subj "/CN=$2" -out "$pki/$1.csr"
  printf 'basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    >"$pki/$1.ext"
  ssl x509 -req -in "$pki/$1.csr" -CA "$pki/$3.pem" -CAkey "$pki/$3.key" -CAcreateserial \
    -days 3650 -sha256 -extfile "$pki/$1.ext" -out "$pki/$1.pem"
}
ca root "Console Maker Root"
ca intermediate "Console Maker Intermediate" root
ca stranger-root "Someone Else Root"
signer maker "Console Maker Updates" root
signer deep "Console Maker Line 2" intermediate
signer stranger "Someone Else" stranger-root
[ -s "$pki/deep.pem" ] && [ -s "$pki/stranger.pem" ] || fail "openssl did not make the test certificates"

full=$(example_drive full-drive)
drives=$work/drives
mkdir "$drives"
# drive NAME [sign options]: a copy of the full example, signed by the tool when options are given.
drive() {
  local name=$1
  shift
  cp -r "$full" "$drives/$name"
  if [ $# -gt 0 ]; then
    "$bin/upman-tool" drive sign "$@" "$drives/$name" >/dev/null || fail "$name: drive sign failed"
  fi
}
flip_last_byte() {  # flip_last_byte FILE: the last byte of FILE, inverted
  local size byte
  size=$(stat -c %s "$1")
  byte=$(od -An -tu1 -j $((size - 1)) -N1 "$1" | tr -d ' ')
  printf "\\x$(printf %02x $((255 - byte)))" | dd of="$1" bs=1 seek=$((size - 1)) conv=notrunc status=none
}
by_maker=(--key "$pki/maker.key" --cert "$pki/maker.pem")

drive signed "${by_maker[@]}"
drive unsigned
drive untrusted --key "$pki/stranger.key" --cert "$pki/stranger.pem"
drive via-intermediate --key "$pki/deep.key" --cert "$pki/deep.pem" --chain "$pki/intermediate.pem"
drive no-chain --key "$pki/deep.key" --cert "$pki/deep.pem"
drive config-edited "${by_maker[@]}"
echo '<!-- edited after signing -->' >>"$drives/config-edited/update.config"
for changed in nk.bin console.cab firmware.txt media/welcome.txt selftest.exe; do
  name=changed-${changed//\//-}
  drive "$name" "${by_maker[@]}"
  flip_last_byte "$drives/$name/$changed"
done
drive added-to-copied-folder "${by_maker[@]}"
echo "not signed" >"$drives/added-to-copied-folder/media/extra.txt"

# By hand, as docs/signing.md writes it: sha256sum and openssl cms, no upman tool.
drive by-hand
(cd "$drives/by-hand" &&
  sha256sum update.config console.cab firmware.txt nk.bin selftest.exe media/welcome.txt \
    settings.ini >update.manifest &&
  openssl cms -sign -binary -in update.manifest -signer "$pki/maker.pem" -inkey "$pki/maker.key" \
    -outform DER -out update.manifest.sig) || fail "signing by hand failed"

# What the tool signed, openssl verifies.
openssl cms -verify -binary -inform DER -in "$drives/signed/update.manifest.sig" \
  -content "$drives/signed/update.manifest" -CAfile "$pki/root.pem" -purpose any \
  -out /dev/null 2>/dev/null || fail "openssl cms -verify refuses the tool's signature"
(cd "$drives/signed" && sha256sum -c --quiet update.manifest) || fail "sha256sum -c refuses the tool's manifest"

# The tool's verdicts, as the console's: drive verify names the first failing file or reason.
verify() {  # verify DRIVE [options]: prints what drive verify said, whatever its exit code
  "$bin/upman-tool" drive verify "${@:2}" "$drives/$1" 2>&1 || true
}
[[ $(verify signed --trust "$pki/root.pem") == "verified: "*"signed by "*"Console Maker Updates"* ]] ||
  fail "drive verify refuses the signed drive: $(verify signed --trust "$pki/root.pem")"
[[ $(verify via-intermediate --trust "$pki") == "verified: "* ]] ||
  fail "drive verify with a trust folder: $(verify via-intermediate --trust "$pki")"
[[ $(verify untrusted --trust "$pki/root.pem") == "refused: the signer is not trusted"*'\hdd\update.manifest.sig'* ]] ||
  fail "drive verify of an untrusted drive: $(verify untrusted --trust "$pki/root.pem")"
[[ $(verify changed-nk.bin --trust "$pki/root.pem") == *'\hdd\nk.bin'*"$(printf '\n')the console shows \"Update files do not match their signed list.\""* ]] ||
  fail "drive verify of a changed image: $(verify changed-nk.bin --trust "$pki/root.pem")"
[[ $(verify unsigned --trust "$pki/root.pem") == "refused: no manifest"* ]] ||
  fail "drive verify of an unsigned drive: $(verify unsigned --trust "$pki/root.pem")"
[[ $(verify changed-nk.bin) == "refused: "*'\hdd\nk.bin'* ]] ||
  fail "drive verify without trust checks no files: $(verify changed-nk.bin)"
"$bin/upman-tool" drive verify "$drives/signed" >/dev/null || fail "drive verify without trust refuses a good drive"
"$bin/upman-tool" drive verify "$drives/unsigned" >/dev/null && fail "drive verify passes a drive without manifest"
# A drive whose configuration does not load is not signed.
mkdir "$drives/broken" && echo '<update>' >"$drives/broken/update.config"
"$bin/upman-tool" drive sign "${by_maker[@]}" "$drives/broken" 2>/dev/null && fail "a broken drive was signed"
[ ! -e "$drives/broken/update.manifest" ] || fail "a manifest was left on a broken drive"

# What the device holds that an update changes; the service's own records (debug log, screen)
# are not part of it.
device_state() {
  local places=() place
  for place in "Nand Flash" Nand windows .device/flash .device/msp430; do
    [ -e "$device/$place" ] && places+=("$place")
  done
  (cd "$device" && find "${places[@]}" -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}
refusals() { grep -c 'Update files refused' "$device/.device/debug.log" || true; }
# The newest frame the screen recorder wrote; frames are numbered in the order they were drawn.
newest_frame() {
  { ls "$device/.device/frames" 2>/dev/null | grep -E '^[0-9]+\.json$' | sort | tail -n 1; } || true
}
# refusal_drawn FRAME TEXT: a frame newer than FRAME was drawn and the window shows TEXT as an
# error. The drive before may have left the same text; its window closes when the next drive
# is handled, so only a newer frame shows the refusal of this drive.
refusal_drawn() {
  [[ $(newest_frame) > $1 ]] && screen_has '"visible": true' &&
    screen_has "\"message\": \"$2\"" && screen_has '"messageIsError": true'
}

# expect_refused DRIVE TEXT FILE: the drive is refused with TEXT on the screen and a debug line
# naming FILE; nothing of the device changes, and its removal does not reboot.
expect_refused() {
  local name=$1 text=$2 file=$3 before count frame
  before=$(device_state)
  count=$(refusals)
  frame=$(newest_frame)
  insert_drive "$drives/$name"
  wait_for 20 "$name: the refusal" bash -c "[ \$(grep -c 'Update files refused' '$device/.device/debug.log') -gt $count ]"
  wait_for 5 "$name: the refusal on the screen, as an error" refusal_drawn "$frame" "$text"
  grep -Eq '"title": (""|null),' "$device/.device/screen.json" && ! screen_has "Console software update" ||
    fail "$name: the window took the drive's title"
  [[ $(grep 'Update files refused' "$device/.device/debug.log" | tail -n 1) == *": $file"* ]] ||
    fail "$name: the debug line does not name $file: $(grep 'Update files refused' "$device/.device/debug.log" | tail -n 1)"
  "$bin/upman-device" remove "$device" >/dev/null
  sleep 0.5
  [ "$(boots)" = 1 ] || fail "$name: the device rebooted after a refused drive"
  [ "$(device_state)" = "$before" ] || fail "$name: the device changed"
  echo "  $name: refused"
}

not_signed="Update files are not signed by a trusted key."
not_matching="Update files do not match their signed list."

echo "a console that trusts the maker's root:"
new_device --console-version 1,0,0,0 --trust "$pki/root.pem"
[[ $("$bin/upman-device" status --json "$device") == *'"requiresSignedDrives": true'* ]] ||
  fail "status does not say the console requires signed drives"
[[ $("$bin/upman-device" status "$device") == *$'\nsigned drives: required (1 trusted certificate(s))\n'* ]] ||
  fail "status does not say the console requires signed drives: $("$bin/upman-device" status "$device")"
check_json() {  # check_json DRIVE: drive check --json against this device
  "$bin/upman-tool" drive check --json --device "$device" "$drives/$1" || true
}
[[ $(check_json signed) == *'"signature": {"manifest": true, "signature": true, "required": true, "state": "verified", "signer": '*'Console Maker Updates'* ]] ||
  fail "drive check --json of the signed drive: $(check_json signed)"
[[ $(check_json unsigned) == *'"signature": {"manifest": false, "signature": false, "required": true, "state": "not signed"'* ]] ||
  fail "drive check --json of the unsigned drive: $(check_json unsigned)"
checked=$("$bin/upman-tool" drive check --device "$device" "$drives/changed-console.cab" || true)
[[ $checked == *'signature: refused (not matching): a listed file does not match its SHA-256: \hdd\console.cab'* ]] ||
  fail "drive check text of a changed package"
boot_device
# The start-up check backs the application up first; what the drives do is compared after it.
wait_for 20 "the start-up backup" test -f "$device/Nand/UpdateLog.TXT"
expect_refused unsigned "$not_signed" '\hdd\update.manifest'
expect_refused untrusted "$not_signed" '\hdd\update.manifest.sig'
expect_refused no-chain "$not_signed" '\hdd\update.manifest.sig'
expect_refused config-edited "$not_matching" '\hdd\update.config'
expect_refused changed-nk.bin "$not_matching" '\hdd\nk.bin'
expect_refused changed-console.cab "$not_matching" '\hdd\console.cab'
expect_refused changed-firmware.txt "$not_matching" '\hdd\firmware.txt'
expect_refused changed-media-welcome.txt "$not_matching" '\hdd\media\welcome.txt'
expect_refused changed-selftest.exe "$not_matching" '\hdd\selftest.exe'
expect_refused added-to-copied-folder "$not_signed" '\hdd\media\extra.txt'
[ ! -s "$device/.device/flash/area2.bin" ] || fail "the flash was written by a refused drive"

# full_update DRIVE: the whole update applies and the device comes back with application 2.
full_update() {
  local name=$1 boots_before
  boots_before=$(boots)
  insert_drive "$drives/$name"
  wait_for 25 "$name: the closing message" screen_has "Update complete. Please remove the USB drive."
  "$bin/upman-device" remove "$device" >/dev/null
  wait_for 10 "$name: the reboot" grep -q "^\[device\] boot $((boots_before + 1))" "$boot_log"
  wait_for 10 "$name: the new console application" console_runs
  [ "$(console_major)" = 2 ] || fail "$name: the console is version $(console_major), not 2"
  cmp -s "$drives/$name/media/welcome.txt" "$device/Nand Flash/media/welcome.txt" || fail "$name: media/ was not copied"
  cmp -s -n "$(stat -c %s "$drives/$name/nk.bin")" "$drives/$name/nk.bin" "$device/.device/flash/area2.bin" ||
    fail "$name: the flash does not hold the OS image"
  [ -f "$device/Nand Flash/selftest.log" ] || fail "$name: the self-test did not run"
  echo "  $name: applied"
}
full_update signed
debug_has "Update files match their list, signed by" || fail "the verified drive left no debug line"
device_off

for name in via-intermediate by-hand; do
  rm -rf "$device"
  new_device --console-version 1,0,0,0 --trust "$pki/root.pem"
  boot_device
  full_update "$name"
  device_off
done

# Changed after the check: the service holds after its check (drive.pause_after_check) while
# one file on the drive changes, then goes on. What the file feeds is not applied: the step that
# reads the package, the firmware or the OS image shows its error and halts; a copied file or a
# program is skipped, named on the debug output, and the rest of the update applies.
controller_state() { sha256sum "$device/.device/msp430/"* 2>/dev/null || true; }
flash_marked() { "$bin/upman-tool" image crc "$device/.device/flash/area2.bin" >/dev/null 2>&1; }
# at_use FILE OUTCOME: OUTCOME is the error text the update halts on, or "skipped".
at_use() {
  local file=$1 outcome=$2 name controller
  name=at-use-${file//\//-}
  drive "$name" "${by_maker[@]}"
  rm -rf "$device"
  new_device --console-version 1,0,0,0 --trust "$pki/root.pem"
  "$bin/upman-device" set "$device" drive.pause_after_check 1 >/dev/null
  controller=$(controller_state)
  boot_device
  wait_for 20 "$name: the start-up backup" test -f "$device/Nand/UpdateLog.TXT"
  insert_drive "$drives/$name"
  wait_for 20 "$name: the pause after the check" test -f "$device/.device/paused"
  debug_has "Update files match their list, signed by" || fail "$name: paused before the check passed"
  flip_last_byte "$drives/$name/$file"
  rm "$device/.device/paused"
  if [ "$outcome" = skipped ]; then
    wait_for 25 "$name: the closing message" screen_has "Update complete. Please remove the USB drive."
    debug_has "does not match its signed list: \\hdd\\${file//\//\\}" ||
      fail "$name: no debug line names the skipped file"
    [ "$(console_major)" = 2 ] || fail "$name: the package was not installed"
    flash_marked || fail "$name: the OS image was not marked"
    case $file in
      media/*) [ ! -e "$device/Nand Flash/$file" ] || fail "$name: the changed file was copied" ;;
      selftest.exe) [ ! -e "$device/Nand Flash/selftest.log" ] || fail "$name: the changed program ran" ;;
    esac
    wait_for 5 "$name: the private copies removed after the update" test ! -e "$device/Nand/VerifiedUpdate"
  else
    wait_for 25 "$name: the halt" test -f "$device/.device/halted"
    screen_has "\"message\": \"$outcome\"" || fail "$name: the screen does not show \"$outcome\""
    case $file in
      console.cab) [ "$(console_major)" = 1 ] || fail "$name: the changed package was installed" ;;
      firmware.txt) [ "$(controller_state)" = "$controller" ] || fail "$name: the controller changed" ;;
      nk.bin) ! flash_marked || fail "$name: the changed OS image was marked" ;;
    esac
  fi
  device_off
  echo "  $name: $outcome"
}
echo "a drive changed after its check:"
# file               outcome
at_use nk.bin "The OS image could not be written."
at_use console.cab "The console application could not be installed."
at_use firmware.txt "The I/O controller could not be updated."
at_use media/welcome.txt skipped
at_use selftest.exe skipped

echo "a console that trusts no certificate:"
rm -rf "$device"
new_device --console-version 1,0,0,0
[[ $("$bin/upman-device" status --json "$device") == *'"requiresSignedDrives": false'* ]] ||
  fail "status says the console requires signed drives"
boot_device
wait_for 20 "the start-up backup" test -f "$device/Nand/UpdateLog.TXT"
drive manifest-only
(cd "$drives/manifest-only" && sha256sum update.config console.cab firmware.txt nk.bin selftest.exe \
  media/welcome.txt settings.ini >update.manifest)
dd if=/dev/zero of="$drives/manifest-only/nk.bin" bs=1 seek=200000 count=100000 conv=notrunc status=none
expect_refused manifest-only "$not_matching" '\hdd\nk.bin'
full_update unsigned
debug_has "Update files match" && fail "an unsigned drive on a console without trust was checked"
echo "signed drives: ok"
