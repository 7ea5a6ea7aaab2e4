#!/usr/bin/env python3
"""Writes a ZIP archive of every file below FOLDER with one compression method, made without our own code.

usage: make_codec_zip.py OUT METHOD FOLDER
  METHOD bzip2 (12) or lzma (14): written by Python's zipfile module.
  METHOD xz (95) or zstd (93): zipfile cannot write these, so the archive records are laid out here by hand and
  each member's data is the complete output of the xz or zstd command-line tool, as those methods store it.
"""
import os
import struct
import subprocess
import sys
import zipfile
import zlib


def files_below(folder):
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            yield os.path.relpath(path, folder), path


def with_zipfile(out, method, folder):
    kind = {"bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}[method]
    with zipfile.ZipFile(out, "w", compression=kind) as z:
        for name, path in files_below(folder):
            z.write(path, name)


def by_hand(out, method, folder):
    number, command = {"xz": (95, ["xz", "-c"]), "zstd": (93, ["zstd", "-q", "-c"])}[method]
    body, central, count = bytearray(), bytearray(), 0
    for name, path in files_below(folder):
        data = open(path, "rb").read()
        packed = subprocess.run(command, input=data, capture_output=True, check=True).stdout
        crc, raw_name, offset = zlib.crc32(data), name.encode(), len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, number, 0, 0x21, crc, len(packed), len(data),
                            len(raw_name), 0) + raw_name + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, number, 0, 0x21, crc, len(packed),
                               len(data), len(raw_name), 0, 0, 0, 0, 0, offset) + raw_name
        count += 1
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(body), 0)
    open(out, "wb").write(bytes(body + central + end))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    out, method, folder = sys.argv[1:]
    (with_zipfile if method in ("bzip2", "lzma") else by_hand)(out, method, folder)


if __name__ == "__main__":
    main()
