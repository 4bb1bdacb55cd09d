#!/usr/bin/env python3
"""The batch workload through Pillow, as a user would script it (only timed).

    bench/pillow_batch.py DIR FRAMES PROCESSES

Spins every *.png of DIR (less the *_spinning.png sheets) into its sheet,
PROCESSES textures at a time with a multiprocessing pool: each frame turned
with bilinear resampling about (w // 2, h // 2), the sheet saved at zlib
level 6.
"""

import glob
import multiprocessing
import sys

from PIL import Image


def spin(job):
    path, frames = job
    img = Image.open(path).convert("RGBA")
    w, h = img.size
    sheet = Image.new("RGBA", (w, h * frames))
    for i in range(frames):
        # Pillow turns counter-clockwise for positive angles.
        frame = img.rotate(-(i * 360.0) / frames, resample=Image.BILINEAR, center=(w // 2, h // 2))
        sheet.paste(frame, (0, h * i))
    sheet.save(path[: -len(".png")] + "_spinning.png", compress_level=6)


def main():
    folder, frames, processes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    textures = [p for p in sorted(glob.glob(folder + "/*.png")) if not p.endswith("_spinning.png")]
    with multiprocessing.Pool(processes) as pool:
        pool.map(spin, [(p, frames) for p in textures], chunksize=1)


if __name__ == "__main__":
    main()
