#!/usr/bin/env python3
"""The Python module's cost per call against zlib.crc32 on the same bytes, the rate of small checks
from 8 threads against one, the memory a check of a 256 MiB read-only mapping takes, the rates of
checks from 1 and 8 threads with the GIL kept and released at each block size (where releasing it
starts to pay is the module's threshold), and find_structures against one call of the C search.

Run it with the build's package on PYTHONPATH, pinned to one core for the costs per call and to 8
for the threads (--threads-cpus; the rest of the run stays on the first of them):
    PYTHONPATH=build/release/python \
      KYV_STRUCTURE_TOOLS_LIBRARY=build/release/KyvStructureTools/libKyvStructureTools.so.1 \
      bench/python_benchmark.py --threads-cpus 4-11 [--check]
--check fails when a target is missed: 48 B within 2x of zlib.crc32, 8 threads at no less than
0.9 of one thread's total rate at every block size, no copy (under 1 MiB traced) of the mapping,
and find_structures within 1.3x of one C call on the slowest bytes.
"""

import argparse
import ctypes
import mmap
import os
import sys
import tempfile
import threading
import time
import timeit
import tracemalloc
import struct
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


def rate(threads, seconds=1.0, block=None):
    """Checks of `block` (48 bytes by default) per second from `threads` threads together."""
    block = block if block is not None else bytes(sealed(48))
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    stop = threading.Event()
    batch = max(1, min(1000, (1 << 24) // len(block)))

    def work(index):
        check = kyv.is_structure_valid
        start.wait()
        count = 0
        while not stop.is_set():
            for _ in range(batch):
                check(block)
            count += batch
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


GIL_SIZES = (4 << 10, 5 << 10, 16 << 10, 64 << 10, 128 << 10, 192 << 10, 256 << 10, 384 << 10,
             512 << 10, 1 << 20)


def gil_rates(seconds):
    """{size: (1 thread kept, 1 released, 8 kept, 8 released)}, in checks per second, the GIL
    kept for the whole call or released for it by the module's threshold."""
    rates = {}
    threshold = kyv._native._set_gil_threshold(0)
    try:
        for size in GIL_SIZES:
            block = bytes(sealed(size))
            row = []
            for threads in (1, 8):
                for released in (False, True):
                    kyv._native._set_gil_threshold(0 if released else size + 1)
                    row.append(rate(threads, seconds, block))
            rates[size] = tuple(row)
    finally:
        kyv._native._set_gil_threshold(threshold)
    return rates


def c_search_seconds(image):
    """The time of one kyv_find_structures call over `image`, through ctypes (an image without
    blocks: the callback is never called)."""
    library = ctypes.CDLL(os.environ.get("KYV_STRUCTURE_TOOLS_LIBRARY") or kyv.LIBRARY_NAME)
    visitor = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32)
    callback = visitor(lambda context, offset, size: 1)
    library.kyv_find_structures.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
                                            visitor, ctypes.c_void_p, ctypes.c_void_p,
                                            ctypes.c_void_p]
    began = time.perf_counter()
    status = library.kyv_find_structures(image, len(image), 1, callback, None, None, None)
    elapsed = time.perf_counter() - began
    assert status == 0
    return elapsed


def search_figures():
    """(name, find_structures s, one C call s, blocks, traced peak) for the images measured."""
    figures = []
    slow = struct.pack("<II", 48, 0x80000001) * ((256 << 20) // 8)
    began = time.perf_counter()
    assert not any(True for _ in kyv.find_structures(slow))
    ours = time.perf_counter() - began
    figures.append(("{48, 0x80000001} repeated, 256 MiB", ours, c_search_seconds(slow), 0, None))
    del slow
    blocks = bytes(sealed(48)) * ((256 << 20) // 48)
    began = time.perf_counter()
    count = 0
    for _ in kyv.find_structures(blocks):
        count += 1
    ours = time.perf_counter() - began
    # Traced apart: tracing makes every allocation slower.
    tracemalloc.start()
    for _ in kyv.find_structures(blocks):
        pass
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    figures.append(("a 48-byte block every 48 bytes, 256 MiB", ours, None, count, peak))
    return figures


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
    parser.add_argument("--threads-cpus", metavar="LIST",
                        help="the CPUs for the runs with threads (taskset's list form, 8 of them)")
    parser.add_argument("--seconds", type=float, default=0.5,
                        help="length of each rate measured for the GIL table")
    arguments = parser.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    thread_cpus = cpus
    if arguments.threads_cpus:
        thread_cpus = []
        for part in arguments.threads_cpus.split(","):
            first, _, last = part.partition("-")
            thread_cpus.extend(range(int(first), int(last or first) + 1))
    os.sched_setaffinity(0, thread_cpus[:1])

    print(f"Python {sys.version.split()[0]}, kyvstructuretools {kyv.__version__}, "
          f"zlib {zlib.ZLIB_RUNTIME_VERSION}, one thread on CPU {thread_cpus[0]}, "
          f"threads on CPUs {thread_cpus}")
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
    os.sched_setaffinity(0, thread_cpus)
    eight = rate(8)
    os.sched_setaffinity(0, thread_cpus[:1])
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

    threshold = kyv._native._set_gil_threshold(0)
    kyv._native._set_gil_threshold(threshold)
    print(f"\n| Block | checks/s, 1 thread, GIL kept | released | 8 threads, kept | released "
          f"| 8 as the module does ÷ 1 kept |\n|---|---:|---:|---:|---:|---:|")
    os.sched_setaffinity(0, thread_cpus)
    rates = gil_rates(arguments.seconds)
    os.sched_setaffinity(0, thread_cpus[:1])
    for size, (one_kept, one_released, eight_kept, eight_released) in rates.items():
        ours = eight_released if size >= threshold else eight_kept
        print(f"| {size >> 10} KiB | {one_kept:,.0f} | {one_released:,.0f} | {eight_kept:,.0f} | "
              f"{eight_released:,.0f} | {ours / one_kept:.2f} |")
        if ours < 0.9 * one_kept:
            failures.append(f"8 threads on {size >> 10} KiB: {ours / one_kept:.2f} of one thread")
    print(f"(the module releases the GIL from {threshold >> 10} KiB on)")

    print("\n| find_structures on | s | ms a piece | one C call, s | ratio | blocks | traced peak |"
          "\n|---|---:|---:|---:|---:|---:|---:|")
    for name, ours, theirs, count, peak in search_figures():
        ratio = f"{ours / theirs:.2f}" if theirs else ""
        # Pieces of 4 MiB of offsets, or fewer offsets where 4,096 blocks fill a batch.
        pieces = max(64, -(-count // 4096))
        print(f"| {name} | {ours:.2f} | {ours / pieces * 1e3:.1f} | "
              f"{f'{theirs:.2f}' if theirs else ''} | {ratio} | {count:,} | "
              f"{'' if peak is None else f'{peak:,} B'} |")
        if theirs and ours > 1.3 * theirs:
            failures.append(f"find_structures on {name}: {ratio} of one C call")
    if arguments.check and failures:
        print("\nMISSED: " + "; ".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
