#!/usr/bin/env bash
# upman-tool on Windows answers as upman-tool on Linux: runs both on the project's update files
# (the reader's fixtures, the examples and the drives the build makes of them, the version test
# programs, OS images) and compares standard output byte for byte and the exit status. Both run
# from the source folder on the same relative paths, so paths that the tool prints compare as
# they are. The few known differences are listed in docs/windows.md; for those only the exit
# status is compared, or nothing where the status differs too, and the case is named in the log.
#
#   windows_tool_parity.sh LINUX_TOOL WINDOWS_TOOL SOURCE_DIR DEV_BUILD_DIR WINE_PREFIX
#
# Exit status 77 (a skipped test) when the Windows tool has not been built.
set -uo pipefail

[ $# -eq 5 ] || { echo "usage: $0 LINUX_TOOL WINDOWS_TOOL SOURCE_DIR DEV_BUILD_DIR WINE_PREFIX" >&2; exit 2; }
linux_tool=$(realpath "$1")
windows_tool=$2
source_dir=$(realpath "$3")
build_dir=$(realpath "$4")
prefix=$5
here=$(dirname "$(realpath "$0")")

if [ ! -f "$windows_tool" ]; then
  echo "skipped: no $windows_tool (cmake --preset windows && cmake --build --preset windows)"
  exit 77
fi
windows_tool=$(realpath "$windows_tool")

work=$(mktemp -d)
trap '"$here/wine/run-under-wine" --stop "$prefix" >/dev/null 2>&1; rm -rf "$work"' EXIT
"$here/wine/run-under-wine" --start "$prefix" || { echo "cannot start Wine" >&2; exit 1; }
# With the server up, each run goes straight to wine, in the same settings run-under-wine uses.
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(realpath -m "$prefix")
unset DISPLAY WAYLAND_DISPLAY

cd "$source_dir"
relative_build=$(realpath --relative-to="$source_dir" "$build_dir")

# Small OS images made here: too short for the CRC field, and a zeroed one whose CRC is not
# stamped.
images=$(realpath --relative-to="$source_dir" "$work")
head -c 10 /dev/zero >"$work/short.bin"
head -c 4096 /dev/zero >"$work/zeros.bin"
# The image area of a flash stand-in, with and without the closing mark beside it.
for mark in 02 00; do
  mkdir -p "$work/flash-$mark/flash"
  cp "$work/zeros.bin" "$work/flash-$mark/flash/area2.bin"
  printf "\x$mark" >"$work/flash-$mark/flash/area0.bin"
done

# A drive whose file operations name paths the device refuses (a drive letter, the state
# folder behind "." components, "/" with parents, a host path) and names Windows cannot hold:
# both tools flag them alike.
mkdir -p "$work/escaping"
printf 'x' >"$work/escaping/a.txt"
cat >"$work/escaping/update.config" <<'CONFIG'
<?xml version="1.0"?>
<update><FileIO>
  <CopyFile src="Z:\etc\hostname" dest="\Nand Flash\hostname"/>
  <CopyFile src="\hdd\a.txt" dest="\.\.device\settings.ini"/>
  <CopyFile src="\hdd\a.txt" dest="\Nand Flash/../../x.txt"/>
  <CopyFile src="\hdd\a.txt" dest="\Nand Flash\con.txt"/>
  <DeleteFile name="/etc/passwd"/>
  <DeleteFile name="\Nand Flash\nul"/>
</FileIO></update>
CONFIG

# Cases that differ on purpose (docs/windows.md): "status" compares the exit status only,
# "none" compares nothing.
declare -A known=(
  # The simulator's programs are ELF files with a version section; Windows reads only PE.
  ["version --json $relative_build/bin/upman_versioned_program"]=none
)

# Every group of files below must be there: a glob that matches nothing (a build that made no
# drives, test programs not built) would otherwise compare fewer cases and pass.
shopt -s nullglob
missing=0
expect_files() {
  local what=$1
  shift
  if [ $# -eq 0 ] || [ ! -e "$1" ]; then
    echo "MISSING: $what"
    missing=$((missing + 1))
  fi
}
expect_files "the reader's fixtures (tests/fixtures/config/*.config)" tests/fixtures/config/*.config
expect_files "the examples (examples/*/update.config)" examples/*/update.config
expect_files "the drives the build makes ($relative_build/examples/*/update.config)" \
  "$relative_build"/examples/*/update.config
expect_files "the PE test programs ($relative_build/tests/data/*.exe)" "$relative_build"/tests/data/*.exe
expect_files "the versioned test program ($relative_build/bin/upman_versioned_program)" \
  "$relative_build/bin/upman_versioned_program"
expect_files "the example OS images ($relative_build/examples/*/nk.*)" "$relative_build"/examples/*/nk.*
# Each example is made into a drive of the build.
for example in examples/*/update.config; do
  name=$(basename "$(dirname "$example")")
  expect_files "the build's drive of example $name" "$relative_build/examples/$name/update.config"
done

cases=()
for file in tests/fixtures/config/*.config examples/*/update.config \
            "$relative_build"/examples/*/update.config; do
  cases+=("config show --json $file")
done
for file in examples/*/update.config; do
  cases+=("config show $file")
done
for file in "$relative_build"/tests/data/*.exe "$relative_build/bin/upman_versioned_program"; do
  cases+=("version --json $file")
done
for file in "$relative_build"/examples/*/nk.* "$images/short.bin" "$images/zeros.bin" \
            "$images/flash-02/flash/area2.bin" "$images/flash-00/flash/area2.bin"; do
  cases+=("image crc --json $file")
done
for folder in examples/* "$relative_build"/examples/*; do
  [ -f "$folder/update.config" ] && cases+=("drive check --json $folder")
done
# Help texts and the answers to input that is not there.
cases+=("--help" "config show --help" "drive check --help" "image --help" "version --help")
cases+=("image crc --json $images/missing.bin" "version --json $images/missing.exe"
        "drive check --json $images/missing" "config show --json $images/missing.config"
        "drive check --json $images/escaping" "drive check $images/escaping"
        "drive check --json $images")

failures=0
compared=0
for arguments in "${cases[@]}"; do
  # shellcheck disable=SC2086
  "$linux_tool" $arguments >"$work/linux.out" 2>"$work/linux.err"
  linux_status=$?
  # shellcheck disable=SC2086
  wine "$windows_tool" $arguments >"$work/windows.out" 2>"$work/windows.err" </dev/null
  windows_status=$?
  mode=${known[$arguments]:-all}
  if [ "$mode" = none ]; then
    echo "known difference, not compared: $arguments"
    continue
  fi
  compared=$((compared + 1))
  if [ "$linux_status" != "$windows_status" ]; then
    echo "DIFFERENT exit status ($linux_status on Linux, $windows_status on Windows): $arguments"
    head -c 300 "$work/windows.out"
    cat "$work/windows.err"
    failures=$((failures + 1))
  elif [ "$mode" = all ] && ! cmp -s "$work/linux.out" "$work/windows.out"; then
    echo "DIFFERENT output: $arguments"
    diff "$work/linux.out" "$work/windows.out" | head -20
    failures=$((failures + 1))
  fi
done

# image stamp writes the image: each tool stamps a fresh copy at the same path, and the bytes
# written and the line printed must agree.
stamp_image() {
  cp "$work/zeros.bin" "$work/stamp.bin"
  "$@" image stamp "$images/stamp.bin" >"$work/$label.stamp.out" 2>/dev/null
  echo "status $?" >>"$work/$label.stamp.out"
  cp "$work/stamp.bin" "$work/$label.stamped.bin"
}
label=linux stamp_image "$linux_tool"
label=windows stamp_image wine "$windows_tool"
compared=$((compared + 1))
if ! cmp -s "$work/linux.stamp.out" "$work/windows.stamp.out" ||
   ! cmp -s "$work/linux.stamped.bin" "$work/windows.stamped.bin"; then
  echo "DIFFERENT: image stamp"
  diff "$work/linux.stamp.out" "$work/windows.stamp.out"
  failures=$((failures + 1))
fi

# drive sign: what the Windows tool signs, the openssl command and the Linux tool verify; a key
# of another certificate both refuse alike.
signer=$relative_build/test-signer
expect_files "the test signer ($signer/signer.key)" "$signer/signer.key"
rm -rf "$work/signed" && cp -r "$relative_build/examples/full-drive" "$work/signed"
rm -f "$work/signed/update.manifest" "$work/signed/update.manifest.sig"
compared=$((compared + 1))
if ! wine "$windows_tool" drive sign --key "$signer/signer.key" --cert "$signer/signer.pem" \
       --chain "$signer/signer-chain.pem" "$images/signed" >"$work/sign.out" 2>&1 </dev/null; then
  echo "DIFFERENT: upman-tool.exe drive sign failed"
  cat "$work/sign.out"
  failures=$((failures + 1))
elif ! openssl cms -verify -binary -inform DER -purpose any -in "$work/signed/update.manifest.sig" \
       -content "$work/signed/update.manifest" -CAfile "$signer/root-ca.pem" -out /dev/null 2>"$work/cms.err" ||
     ! "$linux_tool" drive verify --trust "$signer/root-ca.pem" "$images/signed" >"$work/verify.out"; then
  echo "DIFFERENT: the drive upman-tool.exe signed does not verify on Linux"
  cat "$work/cms.err" "$work/verify.out"
  failures=$((failures + 1))
fi
for label in linux windows; do
  tool=$linux_tool
  [ "$label" = windows ] && tool="wine $windows_tool"
  # shellcheck disable=SC2086
  $tool drive sign --key "$signer/signer.key" --cert "$signer/direct-signer.pem" "$images/signed" \
    >/dev/null 2>"$work/$label.refused" </dev/null
  echo "status $?" >>"$work/$label.refused"
done
compared=$((compared + 1))
if ! cmp -s "$work/linux.refused" "$work/windows.refused"; then
  echo "DIFFERENT: drive sign with a key of another certificate"
  diff "$work/linux.refused" "$work/windows.refused"
  failures=$((failures + 1))
fi

echo "$compared cases compared, $failures different, $missing groups of files missing"
[ "$failures" -eq 0 ] && [ "$missing" -eq 0 ]
