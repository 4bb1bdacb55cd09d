#!/usr/bin/env python3
"""The single-stream zlib floor of sheets.

    bench/deflate_floor.py SHEET.png...

For each sheet, inflates its IDAT data back into the filtered rows (filter
bytes included) and deflates them again at zlib level 6 as one stream on
one thread (Python's zlib module calls the C library once for the whole
buffer), three times. Prints three numbers over all the sheets: the CPU
seconds of one such deflate (the median of the three per sheet, summed),
the size of the sheets' own zlib streams over the size of those single
streams, and the largest such ratio of one sheet (its name on standard
error). CPU seconds, not wall: the floor stays put when other processes
share the processor. Several sheets are shared out over a process pool.
"""

import multiprocessing
import statistics
import struct
import sys
import time
import zlib


def idat(path):
    data = open(path, "rb").read()
    pos, out = 8, []
    while pos + 12 <= len(data):
        (n,) = struct.unpack(">I", data[pos : pos + 4])
        if data[pos + 4 : pos + 8] == b"IDAT":
            out.append(data[pos + 8 : pos + 8 + n])
        pos += 12 + n
    return b"".join(out)


def floor(path):
    stream = idat(path)
    rows = zlib.decompress(stream)
    times = []
    for _ in range(3):
        t0 = time.process_time()
        packed = zlib.compress(rows, 6)
        times.append(time.process_time() - t0)
    return statistics.median(times), len(stream), len(packed)


def main():
    paths = sys.argv[1:]
    if len(paths) == 1:
        results = [floor(paths[0])]
    else:
        with multiprocessing.Pool() as pool:
            results = pool.map(floor, paths, chunksize=1)
    seconds = sum(r[0] for r in results)
    worst = max(range(len(paths)), key=lambda i: results[i][1] / results[i][2])
    print("worst sheet: %s" % paths[worst], file=sys.stderr)
    print("%.4f %.5f %.5f" % (seconds, sum(r[1] for r in results) / sum(r[2] for r in results),
                              results[worst][1] / results[worst][2]))


if __name__ == "__main__":
    main()
