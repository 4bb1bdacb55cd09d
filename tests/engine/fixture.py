"""Writes a sheet of small frames in a given layout, with its JSON, as
velkori-batch lays sheets out, and the plain strip of the same frames.

    fixture.py DIR NAME FRAMES COLUMNS ROWS_PER_PAGE PADDING EXTRUDE

DIR/NAME_strip.png is the strip (one column, no spacing); the sheet is
DIR/NAME_spinning.png and .json, or with more frames than a page holds
DIR/NAME_spinning_0.png, _0.json, _1.png, ... (page 0's JSON lists the other
pages in meta.related_multi_packs). Every page is as wide as its columns and
as high as the rows it uses.

The frames are 5 x 3 pixels (not square, so that a swapped width and height
shows) with a different pattern each: opaque colours, fully transparent
pixels, and alpha 1, 37, 128 and 254 in one column each.
"""

import json
import sys

sys.path.insert(0, sys.path[0] + "/../../scripts")
import testpng  # noqa: E402

FW, FH = 5, 3
ALPHAS = (255, 1, 37, 128, 254)


def frame_pixel(k, x, y):
    """Straight RGBA of pixel (x, y) of frame k."""
    if (x + y + k) % 7 == 0:
        return (0, 0, 0, 0)
    return ((40 * k + 13) % 256, (70 * x + 9 * k) % 256, (90 * y + 31) % 256, ALPHAS[(x + k) % 5])


def page_pixel(frames_here, cols, p, e, x, y):
    """The page pixel at (x, y): padding is transparent, the ring of width e
    around each frame repeats its nearest edge pixel."""
    cw, ch = FW + 2 * e + p, FH + 2 * e + p
    if x < p or y < p:
        return (0, 0, 0, 0)
    c, cx = divmod(x - p, cw)
    r, cy = divmod(y - p, ch)
    if cx >= FW + 2 * e or cy >= FH + 2 * e or c >= cols:
        return (0, 0, 0, 0)
    j = r * cols + c
    if j >= len(frames_here):
        return (0, 0, 0, 0)
    fx = min(max(cx - e, 0), FW - 1)
    fy = min(max(cy - e, 0), FH - 1)
    return frame_pixel(frames_here[j], fx, fy)


def angle_text(i, frames):
    text = repr(i * 360 / frames)
    return text[:-2] if text.endswith(".0") else text


def main():
    out, name = sys.argv[1], sys.argv[2]
    frames, cols, rows_per_page, p, e = (int(v) for v in sys.argv[3:8])
    testpng.write(f"{out}/{name}_strip.png", FW, FH * frames,
                  lambda x, y: frame_pixel(y // FH, x, y % FH))
    per_page = cols * rows_per_page
    pages = [list(range(s, min(s + per_page, frames))) for s in range(0, frames, per_page)]
    digits = max(2, len(str(frames - 1)))
    stems = [f"{name}_spinning" if len(pages) == 1 else f"{name}_spinning_{n}"
             for n in range(len(pages))]
    for n, here in enumerate(pages):
        rows = -(-len(here) // cols)
        width = p + cols * (FW + 2 * e + p)
        height = p + rows * (FH + 2 * e + p)
        testpng.write(f"{out}/{stems[n]}.png", width, height,
                      lambda x, y, here=here: page_pixel(here, cols, p, e, x, y))
        entries = {}
        for j, i in enumerate(here):
            x = p + (j % cols) * (FW + 2 * e + p) + e
            y = p + (j // cols) * (FH + 2 * e + p) + e
            entries[f"{name}_{i:0{digits}d}"] = {
                "frame": {"x": x, "y": y, "w": FW, "h": FH},
                "rotated": False,
                "trimmed": False,
                "spriteSourceSize": {"x": 0, "y": 0, "w": FW, "h": FH},
                "sourceSize": {"w": FW, "h": FH},
                "angle": float(angle_text(i, frames)),
            }
        meta = {"app": "fixture.py", "version": "1", "image": f"{stems[n]}.png",
                "format": "RGBA8888", "size": {"w": width, "h": height}, "scale": "1"}
        if n == 0 and len(pages) > 1:
            meta["related_multi_packs"] = [f"{s}.json" for s in stems[1:]]
        with open(f"{out}/{stems[n]}.json", "w") as f:
            json.dump({"frames": entries, "meta": meta}, f, indent=1)


main()
