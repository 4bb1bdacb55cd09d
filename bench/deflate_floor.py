#!/usr/bin/env python3
"""The single-stream zlib floor of a sheet.

    bench/deflate_floor.py STREAM SHEET.png [RUNS]

STREAM is the sheet's uncompressed image data (filter bytes and filtered
rows, as bench/encode_stage writes it). Prints two numbers: the median time
in seconds of zlib level 6 deflating STREAM as one stream on this thread
(Python's zlib module calls the C library once for the whole buffer), and
the size of SHEET.png's zlib stream (its IDAT data) over the size of that
one stream.
"""

import statistics
import struct
import sys
import time
import zlib


def idat_bytes(path):
    data = open(path, "rb").read()
    pos, total = 8, 0
    while pos + 12 <= len(data):
        (n,) = struct.unpack(">I", data[pos : pos + 4])
        if data[pos + 4 : pos + 8] == b"IDAT":
            total += n
        pos += 12 + n
    return total


def main():
    stream = open(sys.argv[1], "rb").read()
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        packed = zlib.compress(stream, 6)
        times.append(time.perf_counter() - t0)
    print("%.4f %.5f" % (statistics.median(times), idat_bytes(sys.argv[2]) / len(packed)))


if __name__ == "__main__":
    main()
