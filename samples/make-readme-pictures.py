#!/usr/bin/python3
"""Makes the README's two pictures from the samples and their blended panorama.

docs/samples-unblended.png: the pieces laid edge to edge, each cut at the middle
of its overlaps, as a plain mosaic without blending would show them.
docs/samples-blended.png: the panorama that scripts/blend-samples writes.
Run after scripts/blend-samples: samples/make-readme-pictures.py
"""
import os

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WIDTH = 512


def pieces():
    with open(os.path.join(HERE, "pieces.txt")) as f:
        for line in f:
            name, x, y = line.split()
            yield Image.open(os.path.join(HERE, name)).convert("RGB"), int(x), int(y)


def edge_to_edge(placed):
    cols = max(x + im.width for im, x, y in placed)
    rows = max(y + im.height for im, x, y in placed)
    xs = sorted({x for _, x, _ in placed})
    ys = sorted({y for _, _, y in placed})
    out = Image.new("RGB", (cols, rows))
    for im, x, y in placed:
        # Each piece keeps the part up to the middle of its overlaps with its neighbours.
        left = x if x == xs[0] else (x + max(px + p.width for p, px, _ in placed if px < x)) // 2
        top = y if y == ys[0] else (y + max(py + p.height for p, _, py in placed if py < y)) // 2
        right = min([(nx + x + im.width) // 2 for nx in xs if nx > x] or [x + im.width])
        bottom = min([(ny + y + im.height) // 2 for ny in ys if ny > y] or [y + im.height])
        out.paste(im.crop((left - x, top - y, right - x, bottom - y)), (left, top))
    return out


def small(im):
    return im.resize((WIDTH, round(im.height * WIDTH / im.width)), Image.LANCZOS)


def main():
    docs = os.path.join(ROOT, "docs")
    os.makedirs(docs, exist_ok=True)
    small(edge_to_edge(list(pieces()))).save(os.path.join(docs, "samples-unblended.png"), optimize=True)
    blended = Image.open(os.path.join(ROOT, "build", "samples", "panorama.png")).convert("RGB")
    small(blended).save(os.path.join(docs, "samples-blended.png"), optimize=True)


if __name__ == "__main__":
    main()
