#!/usr/bin/env python3
"""Builds SMBIOS fixtures for tests from a JSON description.

    make_smbios_fixture.py LAYOUT.json OUTDIR [LAYOUT.json OUTDIR]...

LAYOUT (every key optional):
  "version":     [major, minor] of a 32-bit entry point (default [2, 8])
  "entry_point": "smbios2" (default) or "smbios3"
  "corrupt":     "checksum" (entry point bytes no longer add up to 0) or "dmi_anchor" ("_DMX_", checksums kept)
  "sysfs_entry_point_hex": bytes written as the sysfs entry point instead of the built one
  "structures":  list of {"type": n, "data": [bytes after the 4-byte header], "strings": [texts],
                          "length": formatted-length byte to write instead of the true one,
                          "raw_hex": the whole structure (formatted area and strings) as it is}
  "end_of_table": append a type 127 structure (default true)
  "table_address": physical address of the table (default 0xE0000)
  "pokes":       {"<address>": [bytes]} written into the memory image

OUTDIR receives:
  sysfs/smbios_entry_point, sysfs/DMI   the firmware tables as sysfs shows them
  mem                                    a sparse 1 MiB memory image: entry point at F0000h, table at its address
  esxi_smbios                            the ESXi SMBIOS device: entry point, then the table
  dump.bin                               the same entry point and table as `dmidecode --dump-bin` writes them
"""
import json
import os
import struct
import sys


def checksum_fix(buf, start, end, at):
    """Sets buf[at] so that buf[start:end] adds up to 0 modulo 256."""
    buf[at] = 0
    buf[at] = (-sum(buf[start:end])) & 0xFF


def structure_bytes(index, s):
    if "raw_hex" in s:
        return bytes.fromhex(s["raw_hex"])
    data = bytes(s.get("data", []))
    formatted = bytearray([s["type"] & 0xFF, 4 + len(data)]) + struct.pack("<H", index) + data
    if "length" in s:
        formatted[1] = s["length"] & 0xFF
    strings = s.get("strings", [])
    if strings:
        tail = b"".join(t.encode("utf-8") + b"\0" for t in strings) + b"\0"
    else:
        tail = b"\0\0"
    return bytes(formatted) + tail


def entry_point(layout, table_len, address, count, max_size):
    major, minor = layout.get("version", [2, 8])
    if layout.get("entry_point", "smbios2") == "smbios3":
        ep = bytearray(24)
        ep[0:5] = b"_SM3_"
        ep[6] = 0x18
        ep[7], ep[8], ep[9], ep[10] = 3, 0, 0, 1
        struct.pack_into("<I", ep, 0x0C, table_len)
        struct.pack_into("<Q", ep, 0x10, address)
        checksum_fix(ep, 0, 24, 5)
        if layout.get("corrupt") == "checksum":
            ep[5] = (ep[5] + 1) & 0xFF
        return ep
    ep = bytearray(31)
    ep[0:4] = b"_SM_"
    ep[5] = 0x1F
    ep[6], ep[7] = major, minor
    struct.pack_into("<H", ep, 0x08, max_size)
    ep[0x10:0x15] = b"_DMX_" if layout.get("corrupt") == "dmi_anchor" else b"_DMI_"
    struct.pack_into("<H", ep, 0x16, table_len)
    struct.pack_into("<I", ep, 0x18, address)
    struct.pack_into("<H", ep, 0x1C, count)
    ep[0x1E] = ((major & 0xF) << 4) | (minor & 0xF)
    checksum_fix(ep, 0x10, 31, 0x15)
    checksum_fix(ep, 0, 31, 4)
    if layout.get("corrupt") == "checksum":
        ep[4] = (ep[4] + 1) & 0xFF
    return ep


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    args = sys.argv[1:]
    if not args or len(args) % 2:
        sys.exit("usage: make_smbios_fixture.py LAYOUT.json OUTDIR [LAYOUT.json OUTDIR]...")
    for layout_path, out in zip(args[0::2], args[1::2]):
        with open(layout_path) as f:
            build(json.load(f), out)


def build(layout, out):
    structures = [structure_bytes(i, s) for i, s in enumerate(layout.get("structures", []))]
    if layout.get("end_of_table", True):
        structures.append(bytes([127, 4]) + struct.pack("<H", 0xFEFF) + b"\0\0")
    table = b"".join(structures)
    address = layout.get("table_address", 0xE0000)
    max_size = max((len(s) for s in structures), default=0)
    ep = entry_point(layout, len(table), address, len(structures), max_size)

    if "sysfs_entry_point_hex" in layout:
        write(os.path.join(out, "sysfs/smbios_entry_point"), bytes.fromhex(layout["sysfs_entry_point_hex"]))
    else:
        write(os.path.join(out, "sysfs/smbios_entry_point"), bytes(ep))
    write(os.path.join(out, "sysfs/DMI"), table)

    mem_path = os.path.join(out, "mem")
    with open(mem_path, "wb") as f:
        f.truncate(0x100000)
        f.seek(0xF0000)
        f.write(ep)
        f.seek(address)
        f.write(table)
        for at, data in layout.get("pokes", {}).items():
            f.seek(int(at, 0))
            f.write(bytes(data))

    write(os.path.join(out, "esxi_smbios"), bytes(ep) + table)

    # dmidecode's own dump: the entry point with the table moved to offset 32, then the table.
    dump_ep = bytearray(ep)
    if dump_ep[0:5] == b"_SM3_":
        struct.pack_into("<Q", dump_ep, 0x10, 32)
        if layout.get("corrupt") != "checksum":
            checksum_fix(dump_ep, 0, len(dump_ep), 5)
    else:
        struct.pack_into("<I", dump_ep, 0x18, 32)
        checksum_fix(dump_ep, 0x10, 31, 0x15)
        if layout.get("corrupt") != "checksum":
            checksum_fix(dump_ep, 0, 31, 4)
    write(os.path.join(out, "dump.bin"), bytes(dump_ep) + bytes(32 - len(dump_ep)) + table)


if __name__ == "__main__":
    main()
