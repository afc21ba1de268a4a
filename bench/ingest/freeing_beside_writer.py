#!/usr/bin/env python3
"""Does freeing a dropped block's space hold up a writer beside it?

A writer thread writes 256 KB every 2 ms and syncs (fdatasync) every 40 writes, as a
head's commits and checkpoints do. Beside it, three files of 380 MB (a block each,
written and synced first) are removed: all at once with unlink, or cut 32 MiB at a
time with a pause after each cut as long as the cut (at least 5 ms), as retention
frees them. Prints, per way and round, how long the removal took and the writer's
longest and 99th-percentile write. The files go in a temporary directory under
TMPDIR, removed at the end.

usage: bench/ingest/freeing_beside_writer.py [ROUNDS]   (default 2)
"""
import os
import shutil
import sys
import tempfile
import threading
import time

MB = 1 << 20
BLOCK_MB, BLOCKS, SLICE = 380, 3, 32 * MB


def make_blocks(d):
    chunk = os.urandom(MB)
    names = []
    for i in range(BLOCKS):
        path = os.path.join(d, f"block{i}")
        with open(path, "wb") as f:
            for _ in range(BLOCK_MB):
                f.write(chunk)
            f.flush()
            os.fsync(f.fileno())
        names.append(path)
    return names


def writer(d, stop, latencies):
    fd = os.open(os.path.join(d, "wal"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    chunk = os.urandom(256 * 1024)
    n = 0
    while not stop.is_set():
        t = time.perf_counter()
        os.write(fd, chunk)
        n += 1
        if n % 40 == 0:
            os.fdatasync(fd)
        if n % 400 == 0:
            os.ftruncate(fd, 0)
            os.lseek(fd, 0, os.SEEK_SET)
        latencies.append(time.perf_counter() - t)
        time.sleep(0.002)
    os.close(fd)


def cut_in_slices(path):
    fd = os.open(path, os.O_RDWR)
    size = os.fstat(fd).st_size
    while size > 0:
        t = time.perf_counter()
        size = max(0, size - SLICE)
        os.ftruncate(fd, size)
        time.sleep(max(0.005, time.perf_counter() - t))
    os.close(fd)
    os.unlink(path)


def run(d, way):
    names = make_blocks(d) if way != "alone" else []
    os.sync()
    stop, latencies = threading.Event(), []
    thread = threading.Thread(target=writer, args=(d, stop, latencies))
    thread.start()
    time.sleep(0.5)
    t = time.perf_counter()
    for path in names:
        if way == "unlink":
            os.unlink(path)
        else:
            cut_in_slices(path)
    took = time.perf_counter() - t
    time.sleep(max(0.0, 3.0 - took))
    stop.set()
    thread.join()
    latencies.sort()
    print(f"{way:7s} removal {took * 1000:7.1f} ms; writer: {len(latencies)} writes, longest "
          f"{latencies[-1] * 1000:6.1f} ms, p99 {latencies[int(len(latencies) * 0.99)] * 1000:6.2f} ms")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    d = tempfile.mkdtemp(prefix="freeing-")
    try:
        for _ in range(rounds):
            for way in ("alone", "unlink", "slices"):
                run(d, way)
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    main()
