#!/usr/bin/python3
"""The OpenCV peer: cv2.detail_MultiBandBlender on one thread, on the same
sources and with the same number of levels as Quenmix.

Each source's mask comes from its L1 distance transform (distance to the
nearest transparent pixel or to the image's edge), the deepest source
winning every pixel and ties going to the later source. The time printed
("elapsed SECONDS") runs from after the imports, so the interpreter's
start-up is left out; it includes reading the inputs and writing the output.
"encode SECONDS" is the share of converting and writing the output.

  opencv-blend.py OUTPUT LIST LEVELS
"""
import sys
import time

import cv2
import numpy as np


def main():
    output, list_name, levels = sys.argv[1], sys.argv[2], int(sys.argv[3])
    start = time.perf_counter()
    cv2.setNumThreads(1)
    placed = []
    with open(list_name) as f:
        for line in f:
            path, x, y = line.split()
            placed.append((path, int(x), int(y)))

    images, depths = [], []
    for path, x, y in placed:
        bgra = cv2.imread(path, cv2.IMREAD_UNCHANGED)
        inside = (bgra[:, :, 3] > 0).astype(np.uint8)
        # The zero frame makes the image's edge count as transparent.
        framed = cv2.copyMakeBorder(inside, 1, 1, 1, 1, cv2.BORDER_CONSTANT, value=0)
        depths.append(cv2.distanceTransform(framed, cv2.DIST_L1, 3)[1:-1, 1:-1])
        images.append(bgra[:, :, :3].astype(np.int16))

    x0 = min(x for _, x, _ in placed)
    y0 = min(y for _, _, y in placed)
    x1 = max(x + im.shape[1] for (_, x, _), im in zip(placed, images))
    y1 = max(y + im.shape[0] for (_, _, y), im in zip(placed, images))
    best = np.zeros((y1 - y0, x1 - x0), np.float32)
    owner = np.full((y1 - y0, x1 - x0), -1, np.int32)
    for k, ((_, x, y), d) in enumerate(zip(placed, depths)):
        b = best[y - y0:y - y0 + d.shape[0], x - x0:x - x0 + d.shape[1]]
        o = owner[y - y0:y - y0 + d.shape[0], x - x0:x - x0 + d.shape[1]]
        wins = d >= b
        o[wins] = k
        b[wins] = d[wins]

    blender = cv2.detail_MultiBandBlender(0, levels, cv2.CV_32F)
    blender.prepare((0, 0, x1 - x0, y1 - y0))
    for k, ((_, x, y), im, d) in enumerate(zip(placed, images, depths)):
        o = owner[y - y0:y - y0 + d.shape[0], x - x0:x - x0 + d.shape[1]]
        mask = ((o == k) & (d > 0)).astype(np.uint8) * 255
        blender.feed(im, mask, (x - x0, y - y0))
    result, result_mask = blender.blend(None, None)

    encode_start = time.perf_counter()
    bgr = np.clip(result, 0, 255)
    alpha = (result_mask > 0)
    if output.endswith(".png"):
        out = np.dstack([bgr.astype(np.uint8), alpha.astype(np.uint8) * 255])
        cv2.imwrite(output, out, [cv2.IMWRITE_PNG_COMPRESSION, 9])
    else:
        out = np.dstack([bgr.astype(np.float32) / 255.0, alpha.astype(np.float32)])
        cv2.imwrite(output, out, [cv2.IMWRITE_TIFF_COMPRESSION, 1])
    end = time.perf_counter()
    print(f"elapsed {end - start:.3f} encode {end - encode_start:.3f}")


if __name__ == "__main__":
    main()
