#!/usr/bin/env python3
"""Writes real PNG and BMP files with Python's own zlib and struct, for the scan tests.

    make_images.py SPEC...   each SPEC one image:
      png:PATH:WIDTH:HEIGHT[:noise]      RGB PNG (noise: random pixels, stored uncompressed)
      bmp:PATH:WIDTH:HEIGHT[:top-down]   24-bit BMP
"""
import os
import struct
import sys
import zlib


def png(path, width, height, noise):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + (os.urandom(width * 3) if noise else bytes((x * 7) % 256 for x in range(width * 3)))
                    for _ in range(height))
    data = (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 0 if noise else 6))
            + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


def bmp(path, width, height, top_down):
    stride = (width * 3 + 3) & ~3
    pixels = b"".join(bytes((x * 5 + y) % 256 for x in range(width * 3)) + b"\x00" * (stride - width * 3)
                      for y in range(height))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, 24, 0, len(pixels),
                       2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def main(argv):
    for spec in argv[1:]:
        parts = spec.split(":")
        kind, path, width, height, flags = parts[0], parts[1], int(parts[2]), int(parts[3]), parts[4:]
        if kind == "png":
            png(path, width, height, "noise" in flags)
        elif kind == "bmp":
            bmp(path, width, height, "top-down" in flags)
        else:
            sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main(sys.argv)
