#!/usr/bin/python3
"""Prints the colours of a PNG's pixels: png_pixels.py FILE X,Y [X,Y...]

One line per position, "R G B" in decimal. Reads 8-bit grey, RGB, grey with
alpha and RGBA images without interlacing (what a browser's screenshot is);
anything else, or a damaged file, ends with a message and exit status 1.
"""
import struct
import sys
import zlib


def fail(message):
    sys.stderr.write("png_pixels.py: %s\n" % message)
    sys.exit(1)


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("%s is not a PNG file" % path)
    at, idat, header = 8, [], None
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) != length or zlib.crc32(kind + body) != struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]:
            fail("a damaged %r chunk" % kind)
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        at += 12 + length
    if header is None:
        fail("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        fail("depth %d, colour type %d, interlace %d are not read here" % (depth, colour, interlace))
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    if len(raw) != height * (stride + 1):
        fail("the image data holds %d bytes, not %d" % (len(raw), height * (stride + 1)))
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            elif kind != 0:
                fail("filter type %d in row %d" % (kind, y))
        rows.append(line)
        previous = line
    return width, height, channels, rows


def main():
    if len(sys.argv) < 3:
        fail("usage: png_pixels.py FILE X,Y [X,Y...]")
    width, height, channels, rows = read(sys.argv[1])
    for spot in sys.argv[2:]:
        x, y = (int(v) for v in spot.split(","))
        if not (0 <= x < width and 0 <= y < height):
            fail("%d,%d is outside the %dx%d image" % (x, y, width, height))
        px = rows[y][x * channels:(x + 1) * channels]
        rgb = (px[0], px[0], px[0]) if channels < 3 else (px[0], px[1], px[2])
        print("%d %d %d" % rgb)


main()
