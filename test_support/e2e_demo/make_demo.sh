#!/usr/bin/env bash
# Builds the demo package and its simulated server from a build's bin folder:
#
#   make_demo.sh BIN_DIR OUT_DIR
#
# OUT_DIR/payload/   the payload as the package lays it out: l64/ with the production Drivesmith and a libhollin.so
#                    over the simulated NVMe host, the hardware-access install script, package.xml (UTF-16LE),
#                    PIEConfig.xml, release notes, version text and payload/ with the firmware image
# OUT_DIR/PKG.BIN    Parcelon, stripped, with that payload appended (parcelon-pack); OUT_DIR/Parcelon is the
#                    stripped executable, OUT_DIR/Parcelon.debug its debug information, which both name
# OUT_DIR/scenario/  the simulated server: three drives, two of the models the package names and one it does not,
#                    each holding an old image in slot 1; pass it to the package as HOLLIN_SIM_SCENARIO
# OUT_DIR/host/      the rest of the simulated server: its SMBIOS tables (maker, model R760 with system id 0A6B),
#                    its os-release (Debian 12) and its management controller (zpkg-bmc-node with controller.txt,
#                    served at /dev/ipmi0 in each run's namespace by demo_lib.sh through serve-at-ipmi0.sh)
# OUT_DIR/firmware.bin, OUT_DIR/old-<drive>.bin   the image the package carries and what each drive held before
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)
. "$here/demo_targets.sh"
. "$here/../../scripts/lib/python3.sh"
out=$2
image_name=DEMO_NVME_FW_2.0.0.bin

rm -rf "$out"
mkdir -p "$out/payload/l64" "$out/payload/payload" "$out/scenario"
out=$(cd "$out" && pwd)

# The images, made in one go: the one the package carries, and the one each simulated drive holds in slot 1 before
# the demo (named after the drive's revision in the scenario). A drive reads the revision of an image 16 bytes in
# (the scenario's revision_offset); the rest is filler that a byte-compare would catch any change in.
cp "$here/scenario.json" "$out/scenario/"
python3 - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]
def image(revision, seed, path):
    size = 256 * 1024
    # A pattern of a prime length, so no two transfer chunks carry the same bytes.
    pattern = bytes((i * 131 + seed * 17 + (i >> 5)) & 0xFF for i in range(4093))
    body = bytearray((pattern * (size // len(pattern) + 1))[:size])
    body[0:16] = b"ZPKGDEMOFWIMAGE\0"
    body[16:24] = revision.encode().ljust(8, b" ")
    with open(path, "wb") as f:
        f.write(body)
image("2.0.0", 1, os.path.join(out, "firmware.bin"))
with open(os.path.join(out, "scenario", "scenario.json")) as f:
    controllers = json.load(f)["controllers"]
for seed, c in enumerate(controllers, start=10):
    image(c["firmware"], seed, os.path.join(out, "old-%s.bin" % c["name"]))
    os.makedirs(os.path.join(out, "scenario", "received", c["name"]))
    image(c["firmware"], seed, os.path.join(out, "scenario", "received", c["name"], "slot1.bin"))
PY
cp "$out/firmware.bin" "$out/payload/payload/$image_name"
# Without their debug sections, as a package carries them (a sanitizer build's would make the package huge).
strip --strip-debug -o "$out/payload/l64/Drivesmith" "$(demo_built_file "$bin" Drivesmith)"
strip --strip-debug -o "$out/payload/l64/libhollin.so" "$(demo_built_file "$bin" hollin_sim)"
cp "$here/qulmtulseninstall.sh" "$here/PIEConfig.xml" "$here/PIEInfo.txt" "$here/Version.txt" "$out/payload/"
# The package description travels as UTF-16LE with a byte-order mark.
{ printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE "$here/package.xml"; } > "$out/payload/package.xml"
# The package's executable stripped too (its debug information was nine tenths of the package); the debug
# information stays beside the package in Parcelon.debug, which the executable names (a debugger or addr2line run
# on PKG.BIN finds it there).
objcopy --only-keep-debug "$(demo_built_file "$bin" Parcelon)" "$out/Parcelon.debug"
objcopy --strip-all --add-gnu-debuglink="$out/Parcelon.debug" "$(demo_built_file "$bin" Parcelon)" "$out/Parcelon"
"$(demo_built_file "$bin" parcelon-pack)" "$out/Parcelon" "$out/payload" "$out/PKG.BIN" > /dev/null


python3 "$here/../smbios_fixture/make_smbios_fixture.py" "$here/smbios.json" "$out/host/smbios" > /dev/null
cp "$(demo_built_file "$bin" zpkg-bmc-node)" "$here/../bmc_node/serve-at-ipmi0.sh" "$here/controller.txt" "$out/host/"
printf 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\nVERSION_ID="12"\nVERSION="12 (bookworm)"\nVERSION_CODENAME=bookworm\nID=debian\n' \
  > "$out/host/os-release"
