#!/usr/bin/env python3
"""Fails unless every PNG given is 800 x 480, 8-bit RGBA (colour type 6)."""
import struct
import sys

bad = 0
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        head = f.read(33)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        print("%s: not a PNG" % path)
        bad = 1
        continue
    w, h, depth, ctype = struct.unpack(">IIBB", head[16:26])
    if (w, h, depth, ctype) != (800, 480, 8, 6):
        print("%s: %dx%d depth %d colour type %d, want 800x480 depth 8 type 6" % (path, w, h, depth, ctype))
        bad = 1
sys.exit(bad)
