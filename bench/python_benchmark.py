#!/usr/bin/env python3
"""The Python module's cost per call against zlib.crc32 on the same bytes, the rate of small checks
from 8 threads against one, and the memory a check of a 256 MiB read-only mapping takes.

Run it pinned to one core, with the build's package on PYTHONPATH:
    PYTHONPATH=build/release/python taskset -c 13 bench/python_benchmark.py [--check]
--check fails when a target is missed: 48 B within 2x of zlib.crc32, 8 threads at no less than
0.9 of one thread's total rate, and no copy (under 1 MiB traced) of the mapping.
"""

import argparse
import mmap
import os
import sys
import tempfile
import threading
import time
import timeit
import tracemalloc
import zlib

import kyvstructuretools as kyv

TYPE = 0x80000042


def sealed(size):
    block = bytearray(size)
    kyv.open_structure(block, TYPE)
    kyv.close_structure(block)
    return block


def per_call(function, argument, number=200_000, repeat=7):
    """The best of `repeat` runs, in nanoseconds per call."""
    timer = timeit.Timer("f(a)", globals={"f": function, "a": argument})
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def rate(threads, seconds=1.0):
    """Checks of 48 bytes per second from `threads` threads together."""
    block = bytes(sealed(48))
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    stop = threading.Event()

    def work(index):
        check = kyv.is_structure_valid
        start.wait()
        count = 0
        while not stop.is_set():
            for _ in range(1000):
                check(block)
            count += 1000
        counts[index] = count

    workers = [threading.Thread(target=work, args=(index,)) for index in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for worker in workers:
        worker.join()
    return sum(counts) / (time.perf_counter() - began)


def mapped_check(size=256 << 20):
    """(ms per check, bytes traced at the peak) for a read-only mapping, and zlib's ms."""
    with tempfile.TemporaryFile() as file:
        block = sealed(size)
        file.write(block)
        file.flush()
        del block
        with mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
            assert kyv.is_structure_valid(mapped)  # the pages in memory for both
            tracemalloc.start()
            began = time.perf_counter()
            kyv.is_structure_valid(mapped)
            elapsed = time.perf_counter() - began
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            began = time.perf_counter()
            zlib.crc32(mapped)
            zlib_elapsed = time.perf_counter() - began
    return elapsed * 1e3, peak, zlib_elapsed * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail when a target is missed")
    arguments = parser.parse_args()

    print(f"Python {sys.version.split()[0]}, kyvstructuretools {kyv.__version__}, "
          f"zlib {zlib.ZLIB_RUNTIME_VERSION}, CPUs allowed: {sorted(os.sched_getaffinity(0))}")
    failures = []
    small = bytes(sealed(48))
    print("\n| Call on 48 B | ns | ratio to zlib.crc32 |\n|---|---:|---:|")
    for name, block in (("bytes", small), ("bytearray", bytearray(small)),
                        ("memoryview", memoryview(bytearray(small)))):
        ours = per_call(kyv.is_structure_valid, block)
        theirs = per_call(zlib.crc32, block)
        print(f"| is_structure_valid({name}) | {ours:.0f} | {ours / theirs:.2f} |")
        if ours > 2 * theirs:
            failures.append(f"48 B {name}: {ours / theirs:.2f}x zlib.crc32")
    one = rate(1)
    eight = rate(8)
    print(f"\n| Threads | checks/s | ratio to 1 thread |\n|---|---:|---:|\n"
          f"| 1 | {one:,.0f} | 1.00 |\n| 8 | {eight:,.0f} | {eight / one:.2f} |")
    if eight < 0.9 * one:
        failures.append(f"8 threads: {eight / one:.2f} of one thread's rate")
    milliseconds, peak, zlib_milliseconds = mapped_check()
    print(f"\n| 256 MiB read-only mmap | ms | traced peak |\n|---|---:|---:|\n"
          f"| is_structure_valid | {milliseconds:.1f} | {peak} B |\n"
          f"| zlib.crc32 | {zlib_milliseconds:.1f} | |")
    if peak >= 1 << 20:
        failures.append(f"the mapping's check traced {peak} bytes")
    if arguments.check and failures:
        print("\nMISSED: " + "; ".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
