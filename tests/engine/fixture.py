"""Writes a sheet of 5 x 3 frames in a given layout, with its JSON, and the
plain strip of the same frames (NAME_strip.png), for scripts/check-engine:

    fixture.py DIR NAME FRAMES COLUMNS ROWS_PER_PAGE PADDING EXTRUDE

The frames are not square, so that a swapped width and height shows, and
each has a pattern of its own: opaque colours, fully transparent pixels, and
alpha 1, 37, 128 and 254.
"""

import sys

sys.path.insert(0, sys.path[0] + "/../../scripts")
import testsheet  # noqa: E402

SIZE = (5, 3)
ALPHAS = (255, 1, 37, 128, 254)


def pixel(k, x, y):
    if (x + y + k) % 7 == 0:
        return (0, 0, 0, 0)
    return ((40 * k + 13) % 256, (70 * x + 9 * k) % 256, (90 * y + 31) % 256, ALPHAS[(x + k) % 5])


out, name = sys.argv[1], sys.argv[2]
frames, columns, rows, padding, extrude = (int(v) for v in sys.argv[3:8])
testsheet.write_strip(f"{out}/{name}_strip.png", frames, SIZE, pixel)
testsheet.write(out, name, frames, SIZE, pixel, columns, rows, padding, extrude)
