#!/usr/bin/python3
"""Reads an image written by the viewer with Pillow and, for PNG and GIF, walks the file's own
blocks, printing one JSON object: size, mode, density, the PNG chunk names with the pHYs values,
the GIF's screen, global table, loop count and per frame the delay, disposal and local table.
With --dump DIR every frame's RGBA pixels are written to DIR/frame_N.rgba."""
import argparse
import json
import os
import struct
import sys

from PIL import Image


def png_chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature"
    pos, chunks, phys = 8, [], None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        chunks.append(kind.decode("latin-1"))
        if kind == b"pHYs":
            x, y, unit = struct.unpack(">IIB", body)
            phys = [x, y, unit]
        pos += 12 + n
    return chunks, phys


def gif_blocks(data):
    assert data[:6] == b"GIF89a", "not a GIF89a header"
    w, h, flags, bg, aspect = struct.unpack("<HHBBB", data[6:13])
    pos = 13
    info = {"version": "GIF89a", "screen": [w, h], "background": bg, "aspect": aspect}
    if flags & 0x80:
        size = 2 << (flags & 7)
        info["global_table"] = [list(data[pos + 3 * i:pos + 3 * i + 3]) for i in range(size)]
        pos += 3 * size
    frames, gce, loop = [], None, None
    while True:
        b = data[pos]
        if b == 0x3B:
            info["trailer"] = pos == len(data) - 1
            break
        if b == 0x21:
            label = data[pos + 1]
            pos += 2
            blocks = []
            while data[pos]:
                blocks.append(data[pos + 1:pos + 1 + data[pos]])
                pos += 1 + data[pos]
            pos += 1
            if label == 0xF9:
                p, delay, ti = struct.unpack("<BHB", blocks[0])
                gce = {"disposal": (p >> 2) & 7, "delay": delay, "transparent": ti if p & 1 else None}
            elif label == 0xFF and blocks[0] == b"NETSCAPE2.0":
                loop = struct.unpack("<H", blocks[1][1:3])[0]
            continue
        assert b == 0x2C, f"unexpected block {b:#x} at {pos}"
        x, y, fw, fh, f = struct.unpack("<HHHHB", data[pos + 1:pos + 10])
        pos += 10
        local = None
        if f & 0x80:
            local = 2 << (f & 7)
            pos += 3 * local
        pos += 1  # LZW minimum code size
        while data[pos]:
            pos += 1 + data[pos]
        pos += 1
        frames.append({"rect": [x, y, fw, fh], "local_table": local, **(gce or {})})
        gce = None
    info["loop"] = loop
    info["frames"] = frames
    return info


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--dump")
    a = ap.parse_args()
    data = open(a.file, "rb").read()
    im = Image.open(a.file)
    out = {"format": im.format, "size": list(im.size), "mode": im.mode}
    if "dpi" in im.info:
        out["dpi"] = [float(v) for v in im.info["dpi"]]
    if "jfif_unit" in im.info:
        out["jfif_unit"] = im.info["jfif_unit"]
        out["jfif_density"] = list(im.info["jfif_density"])
    if im.format == "PNG":
        out["chunks"], out["phys"] = png_chunks(data)
    if im.format == "GIF":
        out.update(gif_blocks(data))
        out["pil_frames"] = getattr(im, "n_frames", 1)
        out["pil_loop"] = im.info.get("loop")
    if a.dump:
        os.makedirs(a.dump, exist_ok=True)
        n = getattr(im, "n_frames", 1)
        for i in range(n):
            im.seek(i)
            open(os.path.join(a.dump, f"frame_{i}.rgba"), "wb").write(im.convert("RGBA").tobytes())
    json.dump(out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
