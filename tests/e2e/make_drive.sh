#!/usr/bin/env bash
# scripts/make-drive never destroys a user's files: it refuses a drive folder that is the
# example, lies inside it, holds it, or is a full folder it did not make, and a failed step
# leaves the drive folder as it was. --version stamps the console program of the package.
source "$(dirname "$0")/lib.sh"

make_drive="$source_dir/scripts/make-drive"
ex=$work/ex
cp -r "$source_dir/examples/full-drive" "$ex"
snapshot() { (cd "$1" && find . -printf '%p %s\n' | LC_ALL=C sort | md5sum); }

# expect_refusal WHAT FOLDER_TO_KEEP ARGS...: exit code 2, one line, and FOLDER_TO_KEEP unchanged.
expect_refusal() {
  local what=$1 keep=$2 before out code=0
  shift 2
  before=$(snapshot "$keep")
  out=$("$make_drive" "$@" 2>&1) || code=$?
  [ "$code" = 2 ] || fail "$what: make-drive ended with $code: $out"
  [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] || fail "$what: more than a line: $out"
  [ "$(snapshot "$keep")" = "$before" ] || fail "$what: $keep changed"
  [ -z "$(find "$work" -maxdepth 3 -name '.*.new.*')" ] || fail "$what: a half-made drive is left"
}

expect_refusal "the example itself" "$ex" "$ex" "$ex" "$bin"
expect_refusal "a drive inside the example" "$ex" "$ex" "$ex/drive" "$bin"
expect_refusal "the example by another path" "$ex" "$ex" "$ex/../ex/." "$bin"
mkdir -p "$work/outer/src"
cp -r "$ex/." "$work/outer/src/"
expect_refusal "a drive that holds the example" "$work/outer" "$work/outer/src" "$work/outer" "$bin"
mkdir "$work/mine"
echo "my notes" >"$work/mine/notes.txt"
expect_refusal "a full folder of the user's" "$work/mine" "$ex" "$work/mine" "$bin"
expect_refusal "a file" "$work/mine" "$ex" "$work/mine/notes.txt" "$bin"
expect_refusal "a bad version" "$ex" --version 2,x,0,0 "$ex" "$work/v" "$bin"
[ ! -e "$work/v" ] || fail "a refused call made its drive"

# A new folder, then the same folder again: the earlier drive is replaced.
"$make_drive" --version 3,1,0,0 "$ex" "$work/drive" "$bin" >/dev/null
for file in update.config console.cab nk.bin .made-by-make-drive; do
  [ -f "$work/drive/$file" ] || fail "the drive has no $file"
done
mkdir "$work/cab"
(cd "$work/cab" && gcab -x "$work/drive/console.cab")
"$bin/upman-tool" version "$work/cab/console.exe" | grep -qx "major: 3" || fail "the console is not 3.1"
"$bin/upman-tool" version "$work/cab/console.exe" | grep -qx "minor: 1" || fail "the console is not 3.1"
# Without --version the console carries the version the configuration names.
sed -i 's#<major>2</major>#<major>4</major>#; s#<minor>0</minor>#<minor>7</minor>#' "$ex/update.config"
"$make_drive" "$ex" "$work/configured" "$bin" >/dev/null
mkdir "$work/cab47"
(cd "$work/cab47" && gcab -x "$work/configured/console.cab")
"$bin/upman-tool" version "$work/cab47/console.exe" | grep -qx "major: 4" || fail "the console is not 4.7"
"$bin/upman-tool" version "$work/cab47/console.exe" | grep -qx "minor: 7" || fail "the console is not 4.7"
sed -i 's#<major>4</major>#<major>2</major>#; s#<minor>7</minor>#<minor>0</minor>#' "$ex/update.config"
echo stale >"$work/drive/stale.txt"
"$make_drive" "$ex" "$work/drive" "$bin" >/dev/null
[ ! -e "$work/drive/stale.txt" ] || fail "the earlier drive was not replaced"
mkdir "$work/empty"
"$make_drive" "$ex" "$work/empty" "$bin" >/dev/null
[ -f "$work/empty/console.cab" ] || fail "an empty folder did not become a drive"

# A step that fails: non-zero, and the earlier drive stays whole.
mkdir "$work/badbin"
cp "$bin/console" "$bin/upman-version-block" "$work/badbin/"
printf '#!/bin/sh\nexit 1\n' >"$work/badbin/upman-tool"
chmod +x "$work/badbin/upman-tool"
before=$(snapshot "$work/drive")
code=0
"$make_drive" "$ex" "$work/drive" "$work/badbin" >/dev/null 2>&1 || code=$?
[ "$code" != 0 ] || fail "a failed step ended with 0"
[ "$(snapshot "$work/drive")" = "$before" ] || fail "a failed step changed the drive"
[ -z "$(find "$work" -maxdepth 1 -name '.*.new.*')" ] || fail "a failed step left its new folder"
echo "make-drive: ok"
