#!/usr/bin/python3
"""Cuts the benchmark's workloads from photographs of Debian's plasma-workspace-wallpapers.

Each workload is a folder with overlapping pieces of one photograph, cut on an
integer grid, each with an exposure of its own, written as 8-bit RGBA TIFFs
that carry their position (XPOSITION / YPOSITION at 1 pixel per unit, as
enblend reads them), and list.txt with "path column row" lines for
quenmix-host --list. A folder that is complete already is kept.

  make-workloads.py OUTDIR
"""
import os
import sys

import numpy as np
from PIL import Image, TiffImagePlugin

WALLPAPERS = "/usr/share/wallpapers"
PHOTO_2560 = f"{WALLPAPERS}/Path/contents/images/2560x1600.jpg"
PHOTO_5120 = f"{WALLPAPERS}/Volna/contents/images/5120x2880.jpg"
PHOTO_SMALL = f"{WALLPAPERS}/Flow/contents/images/5120x2880.jpg"


def grid(total, count, overlap):
    """Starts and size of `count` pieces covering `total` pixels, neighbours
    sharing `overlap` of a piece."""
    size = int(round(total / (count - (count - 1) * overlap)))
    if count == 1:
        return [0], total
    step = (total - size) / (count - 1)
    return [int(round(i * step)) for i in range(count)], size


def exposures(n):
    # Fixed per piece, between 0.8 and 1.2, so seams are visible without blending.
    return [0.8 + 0.4 * ((i * 7919) % 97) / 96.0 for i in range(n)]


def cut(photo, cols, rows, overlap_x, overlap_y):
    h, w = photo.shape[:2]
    xs, pw = grid(w, cols, overlap_x)
    ys, ph = grid(h, rows, overlap_y)
    pieces = []
    for j, y in enumerate(ys):
        for i, x in enumerate(xs):
            pieces.append((x, y, min(pw, w - x), min(ph, h - y)))
    return pieces


def write_workload(outdir, name, photo, pieces, describe):
    folder = os.path.join(outdir, name)
    done = os.path.join(folder, "list.txt")
    if os.path.exists(done):
        return
    os.makedirs(folder, exist_ok=True)
    lines = []
    for k, ((x, y, w, h), gain) in enumerate(zip(pieces, exposures(len(pieces)))):
        rgb = np.clip(photo[y:y + h, x:x + w] * gain + 0.5, 0, 255).astype(np.uint8)
        rgba = np.dstack([rgb, np.full(rgb.shape[:2], 255, np.uint8)])
        path = os.path.join(folder, f"piece-{k:02d}.tif")
        info = TiffImagePlugin.ImageFileDirectory_v2()
        info[282] = 1.0  # XResolution: positions are in pixels
        info[283] = 1.0
        info[286] = float(x)  # XPosition
        info[287] = float(y)
        Image.fromarray(rgba, "RGBA").save(path, tiffinfo=info)
        lines.append(f"{path} {x} {y}")
    with open(os.path.join(folder, "about.txt"), "w") as f:
        f.write(describe + "\n")
    with open(done + ".part", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(done + ".part", done)


def load(path, size=None):
    image = Image.open(path).convert("RGB")
    if size and image.size != size:
        image = image.resize(size, Image.LANCZOS)
    return np.asarray(image, dtype=np.float32)


def main():
    outdir = os.path.abspath(sys.argv[1])
    os.makedirs(outdir, exist_ok=True)
    big = load(PHOTO_5120)
    write_workload(outdir, "pair", load(PHOTO_2560), cut(load(PHOTO_2560), 2, 1, 0.25, 0),
                   "two pieces of a 2560 x 1600 photo, 25 % overlap")
    write_workload(outdir, "grid", big, cut(big, 3, 2, 0.2, 0.2),
                   "3 x 2 pieces of a 5120 x 2880 photo, 20 % overlap")
    # The same grid at half the pixels per piece, for the growth with size.
    half = load(PHOTO_5120, (3620, 2036))
    write_workload(outdir, "grid-half", half, cut(half, 3, 2, 0.2, 0.2),
                   "3 x 2 pieces of the same photo at 3620 x 2036 (half the pixels)")
    # 64 pieces of 400 x 300 and 6 large pieces over the same 2640 x 1980 canvas.
    small = load(PHOTO_SMALL, (3520, 1980))[:, :2640]
    write_workload(outdir, "many64", small, cut(small, 8, 8, 0.2, 0.2),
                   "8 x 8 pieces of 400 x 300 over 2640 x 1980, 20 % overlap")
    write_workload(outdir, "few6", small, cut(small, 3, 2, 0.2, 0.2),
                   "3 x 2 pieces over the same 2640 x 1980 canvas, 20 % overlap")


if __name__ == "__main__":
    main()
