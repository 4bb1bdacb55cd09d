#!/usr/bin/env python3
"""Renders sampled pixels of a 16-frame sheet of examples/wheel.png straight
from the arithmetic of the turn (premultiply, 2x nearest enlargement, inverse
mapping on the fine grid, Linear shrink, back to straight alpha), written
independently of the C++ code, and compares them with what velkori wrote.
Python floats are IEEE doubles with the same operation order, so the bytes
must agree exactly.   reference_sheet.py VELKORI SOURCE_DIR"""
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

velkori, root = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(root, "scripts"))
import testpng  # noqa: E402

FRAMES = 16


def premultiply(p):
    r, g, b, a = p
    a16 = a * 257
    return tuple(((c * 257 * a16) // 65535) >> 8 for c in (r, g, b)) + (a16 >> 8,)


def unpremultiply(p):
    a16 = p[3] * 257
    if a16 in (0, 65535):
        return tuple(p)
    return tuple((((c * 257) * 65535) // a16) >> 8 for c in p[:3]) + (p[3],)


def linear(d):
    d = abs(d)
    return 1 - d if d < 1 else 0.0


def mean(taps):
    acc, total = [0.0] * 4, 0.0
    for f, p in taps:
        for c in range(4):
            acc[c] = acc[c] + (p[c] * f)
        total = total + f
    return tuple(int(min(max((a / total) + 0.5, 0), 255)) if total else 0 for a in acc)


def window(centre, size):
    start = max(int((centre - 2.0) + 0.5), 0)
    end = min(int(centre + 2.0), size - 1)
    return range(start, end + 1)


def frame_pixel(src, w, h, angle, x, y):
    """Pixel (x, y) of the frame turned by angle degrees, premultiplied."""
    radians = (-angle) * 0.017453292519943295
    s, c = math.sin(radians), math.cos(radians)
    if round(abs(angle)) % 90 == 0:  # right angles: the plain mapping
        px, py = float(w // 2), float(h // 2)
        dx, dy = (x - px) + 0.5, (y - py) + 0.5
        fx, fy = ((c * dx) - (s * dy)) + px, ((s * dx) + (c * dy)) + py
        ok = -1 < fx < w and -1 < fy < h
        return src[int(fy)][int(fx)] if ok else (0, 0, 0, 0)
    fw, fh = 2 * w, 2 * h
    px, py = float(w // 2) * 2, float(h // 2) * 2

    def fine(fx_, fy_):
        dx, dy = (fx_ - px) + 0.5, (fy_ - py) + 0.5
        sx, sy = ((c * dx) - (s * dy)) + px, ((s * dx) + (c * dy)) + py
        ok = -1 < sx < fw and -1 < sy < fh
        return src[int(sy) // 2][int(sx) // 2] if ok else (0, 0, 0, 0)

    def across(col, row):
        ix = ((col + 0.5) * 2.0) - 0.5
        return mean((linear((k - ix) / 2.0), fine(k, row)) for k in window(ix, fw))

    iy = ((y + 0.5) * 2.0) - 0.5
    return mean((linear((k - iy) / 2.0), across(x, k)) for k in window(iy, fh))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tex = os.path.join(tmp, "wheel.png")
        shutil.copy(os.path.join(root, "examples", "wheel.png"), tex)
        subprocess.run([velkori, tex], check=True)
        w, h, texture = testpng.read(tex)
        sw, sh, sheet = testpng.read(os.path.join(tmp, "wheel_spinning.png"))
    assert (sw, sh) == (w, h * FRAMES), (sw, sh)
    src = [[premultiply(p) for p in row] for row in texture]
    rng = random.Random(7)
    bad = 0
    for i in range(FRAMES):
        angle = (i * 360.0) / FRAMES
        for _ in range(60):
            x, y = rng.randrange(w), rng.randrange(h)
            want = unpremultiply(src[y][x]) if i == 0 else unpremultiply(
                frame_pixel(src, w, h, angle, x, y))
            got = tuple(sheet[i * h + y][x])
            if want != got:
                bad += 1
                print(f"frame {i} pixel ({x}, {y}): want {want}, got {got}")
    sys.exit(1 if bad else 0)


main()
