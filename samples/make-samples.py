#!/usr/bin/python3
"""Cuts the sample pieces from a photograph of Debian's plasma-workspace-wallpapers.

Each piece overlaps its neighbours and has an exposure of its own, so that a
plain edge-to-edge layout shows seams and the blend visibly removes them.
Run once; the pieces and pieces.txt are committed.
"""
import os
import sys

import numpy as np
from PIL import Image

SOURCE = "/usr/share/wallpapers/Path/contents/images/2560x1600.jpg"
SIZE = (1280, 800)
HERE = os.path.dirname(os.path.abspath(__file__))

# name, left, top, width, height, exposure
PIECES = [
    ("path-0.jpg", 0, 0, 700, 460, 1.00),
    ("path-1.jpg", 560, 0, 720, 460, 0.62),
    ("path-2.jpg", 0, 340, 700, 460, 1.45),
    ("path-3.jpg", 560, 340, 720, 460, 0.80),
]


def main():
    image = Image.open(sys.argv[1] if len(sys.argv) > 1 else SOURCE).convert("RGB").resize(SIZE, Image.LANCZOS)
    photo = np.asarray(image, dtype=np.float32)
    lines = []
    for name, left, top, width, height, exposure in PIECES:
        piece = photo[top:top + height, left:left + width] * exposure
        Image.fromarray(np.clip(piece + 0.5, 0, 255).astype(np.uint8)).save(os.path.join(HERE, name), quality=90)
        lines.append(f"{name} {left} {top}")
    with open(os.path.join(HERE, "pieces.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
