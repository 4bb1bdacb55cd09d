"""Sheets laid out as velkori-batch lays them out, with their JSON, for the
check scripts (on the standard library, through testpng).

write(folder, name, frames, size, pixel, columns, rows_per_page, padding,
extrude) writes NAME_spinning.png and .json, or with more frames than a page
holds NAME_spinning_0.png, _0.json, _1.png, ... (page 0's JSON names the
others in meta.related_multi_packs). A page is as wide as its columns and as
high as the rows it uses. pixel(k, x, y) is pixel (x, y) of frame k, straight
RGBA; the padding is transparent and the ring of width extrude around each
frame repeats the frame's nearest edge pixel.
"""

import json

import testpng


def write_strip(path, frames, size, pixel):
    """The plain strip of the same frames: one column, no spacing."""
    fw, fh = size
    testpng.write(path, fw, fh * frames, lambda x, y: pixel(y // fh, x, y % fh))


def _angle(i, frames):
    text = repr(i * 360 / frames)
    return float(text[:-2]) if text.endswith(".0") else float(text)


def write(folder, name, frames, size, pixel, columns, rows_per_page, padding, extrude):
    """Returns the paths of the pages' JSON files, page 0 first."""
    fw, fh = size
    p, e = padding, extrude
    cw, ch = fw + 2 * e + p, fh + 2 * e + p
    per_page = columns * rows_per_page
    pages = [list(range(s, min(s + per_page, frames))) for s in range(0, frames, per_page)]
    digits = max(2, len(str(frames - 1)))
    stems = [f"{name}_spinning" if len(pages) == 1 else f"{name}_spinning_{n}"
             for n in range(len(pages))]

    def page_pixel(here, x, y):
        c, cx = divmod(x - p, cw)
        r, cy = divmod(y - p, ch)
        j = r * columns + c
        if x < p or y < p or cx >= fw + 2 * e or cy >= fh + 2 * e or j >= len(here):
            return (0, 0, 0, 0)
        return pixel(here[j], min(max(cx - e, 0), fw - 1), min(max(cy - e, 0), fh - 1))

    for n, here in enumerate(pages):
        rows = -(-len(here) // columns)
        width, height = p + columns * cw, p + rows * ch
        testpng.write(f"{folder}/{stems[n]}.png", width, height,
                      lambda x, y, here=here: page_pixel(here, x, y))
        entries = {}
        for j, i in enumerate(here):
            entries[f"{name}_{i:0{digits}d}"] = {
                "frame": {"x": p + (j % columns) * cw + e, "y": p + (j // columns) * ch + e,
                          "w": fw, "h": fh},
                "rotated": False,
                "trimmed": False,
                "spriteSourceSize": {"x": 0, "y": 0, "w": fw, "h": fh},
                "sourceSize": {"w": fw, "h": fh},
                "angle": _angle(i, frames),
            }
        meta = {"app": "testsheet.py", "version": "1", "image": f"{stems[n]}.png",
                "format": "RGBA8888", "size": {"w": width, "h": height}, "scale": "1"}
        if n == 0 and len(pages) > 1:
            meta["related_multi_packs"] = [f"{s}.json" for s in stems[1:]]
        with open(f"{folder}/{stems[n]}.json", "w") as f:
            json.dump({"frames": entries, "meta": meta}, f, indent=1)
    return [f"{folder}/{s}.json" for s in stems]
