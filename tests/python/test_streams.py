"""find_structures as a stream: blocks handed out as the search finds them, a piece of the image
at a time without the GIL, with interrupts seen between pieces, memory that does not grow with the
blocks found, and a search that stops when it is closed. The package is found on PYTHONPATH, the
library it loads (and the one-call C search it is compared with) named by
KYV_STRUCTURE_TOOLS_LIBRARY; KYV_FAILING_CALLS names the preloadable library that makes large
allocations fail."""

import collections
import ctypes
import operator
import os
import random
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
import unittest

import kyvstructuretools as kyv

TYPE = 0x80000042
# The offsets one piece of the search spans, and the blocks a batch holds: images larger than
# these cross the seams between pieces and batches.
PIECE = 4 << 20
BATCH = 4096
# The block length from which the calls release the GIL, as docs/python.md gives it.
GIL_THRESHOLD = 256 << 10
# 8 bytes that make every offset a candidate of 48 bytes that fails only on its CRC: the slowest
# bytes per offset for the search.
SLOW = struct.pack("<II", 48, 0x80000001)


def sealed(size=48, payload=b""):
    block = bytearray(size)
    kyv.open_structure(block, TYPE)
    block[40:40 + len(payload)] = payload
    kyv.close_structure(block, update_time_stamp=False)
    return block


def blocks_of_48(count):
    return bytes(sealed()) * count


def block_every_8_bytes(count):
    """`count` valid blocks at consecutive multiples of 8, each header the words of the next: each
    trailer lies past the blocks before, so sealing them in order keeps those valid."""
    size = 8 * count + 48
    image = bytearray(struct.pack("<II", size, TYPE) * count + bytes(size))
    view = memoryview(image)
    for index in range(count):
        kyv.close_structure(view[8 * index:8 * index + size], update_time_stamp=False)
    return image


def c_search(image, alignment):
    """Every block as the C interface's single call reports it."""
    library = ctypes.CDLL(os.environ["KYV_STRUCTURE_TOOLS_LIBRARY"])
    visitor = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32)
    found = []

    def visit(context, offset, size):
        found.append((offset, size))
        return 1

    callback = visitor(visit)
    library.kyv_find_structures.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
                                            visitor, ctypes.c_void_p, ctypes.c_void_p,
                                            ctypes.c_void_p]
    status = library.kyv_find_structures(bytes(image), len(image), alignment, callback, None,
                                         None, None)
    assert status == 0, status
    return found


def run_python(script, **environment):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)],
                            env=dict(os.environ, **environment), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


class StreamTest(unittest.TestCase):
    def test_pieces_and_batches_find_what_one_search_finds(self):
        # Blocks across the first seam between pieces, nested ones, runs that fill batches (one at
        # every 8 bytes), and one in the last bytes.
        image = bytearray(bytes((i * 151 + 7) & 0xFF for i in range(256)) * (PIECE * 2 // 256))
        image[PIECE - 16:PIECE + 48] = sealed(64)
        image[PIECE - 48 * 3:PIECE - 48 * 2] = sealed()
        inner = bytes(sealed()) * 20
        image[1000:1000 + 1024] = sealed(1024, inner)
        run = blocks_of_48(BATCH * 2 + 5)
        image[PIECE + 4096:PIECE + 4096 + len(run)] = run
        dense = block_every_8_bytes(BATCH * 2 + 3)
        image[PIECE + (1 << 20):PIECE + (1 << 20) + len(dense)] = dense
        image[-48:] = sealed()
        image[PIECE * 2 - 104:PIECE * 2 - 48] = sealed(56)
        for alignment in (1, 8, 24, 48, PIECE + 8, 1 << 63, (1 << 64) - 1):
            with self.subTest(alignment=alignment):
                expected = c_search(image, alignment)
                self.assertEqual(list(kyv.find_structures(image, alignment)), expected)
                if alignment in (1, 8):
                    self.assertGreater(len(expected), BATCH * 2 + 20)

    def test_blocks_arrive_before_the_search_ends(self):
        image = blocks_of_48((16 << 20) // 48)
        scan = kyv.find_structures(image)
        self.assertEqual(next(scan), (0, 48))
        # One batch found, not the image.
        self.assertLessEqual(scan.searched, BATCH * 48 + 48)
        self.assertEqual(next(scan), (48, 48))
        count = 2 + sum(1 for _ in scan)
        self.assertEqual(count, len(image) // 48)
        self.assertEqual(scan.searched, len(image))

    def test_a_closed_search_stops_and_gives_the_buffer_back(self):
        image = bytearray(blocks_of_48((16 << 20) // 48))
        for end in ("close", "del", "exhausted"):
            with self.subTest(end):
                scan = kyv.find_structures(image)
                next(scan)
                searched = scan.searched
                with self.assertRaises(BufferError):
                    image.append(0)
                if end == "close":
                    scan.close()
                elif end == "del":
                    del scan
                else:
                    for _ in scan:
                        pass
                image.append(0)
                del image[-1]
                if end == "close":
                    self.assertEqual(scan.searched, searched)
                    self.assertEqual(list(scan), [])
                    scan.close()

    def test_memory_does_not_grow_with_the_blocks_found(self):
        peaks = {}
        for count in (BATCH * 4, BATCH * 64):
            image = blocks_of_48(count)
            tracemalloc.start()
            try:
                found = 0
                for offset, size in kyv.find_structures(image):
                    found += 1
                peaks[count] = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
            self.assertEqual(found, count)
        # A batch of 16-byte records and a tuple: not a byte more for 16 times the blocks.
        self.assertLess(peaks[BATCH * 64], BATCH * 16 + (16 << 10))
        self.assertLessEqual(peaks[BATCH * 64], peaks[BATCH * 4] + 1024)

    def seen_half_done(self, start, total, attempts):
        """What another thread saw while the work was half done (0 < progress < total), in the
        first of up to `attempts` runs in which it saw it, or None. `start()` gives a fresh run's
        work and a call that reads its progress. The work runs in C (no bytecode between its
        calls), and a short switch interval makes this thread hand the GIL over whenever it lets
        go of it: the other thread sees the work half done only when the GIL is released during
        it, and does when its wake-up comes in time, which a loaded machine can delay."""
        interval = sys.getswitchinterval()
        sys.setswitchinterval(0.0001)
        try:
            for _ in range(attempts):
                work, progress = start()
                seen = []
                stop = threading.Event()

                def observe():
                    while not stop.is_set():
                        seen.append(progress())
                        time.sleep(0.0002)

                observer = threading.Thread(target=observe)
                observer.start()
                try:
                    work()
                finally:
                    stop.set()
                    observer.join()
                half_done = [item for item in seen if 0 < item[0] < total]
                if half_done:
                    return half_done
        finally:
            sys.setswitchinterval(interval)
        return None

    def test_another_thread_runs_during_the_search(self):
        # Four pieces of random bytes.
        image = random.Random(5).randbytes(PIECE * 4)

        def start():
            scan = kyv.find_structures(image)

            def meanwhile():
                # The search is one thread's at a time: the other's calls while a piece is
                # searched are refused, not raced.
                refused = []
                if 0 < scan.searched < len(image):
                    for call in (lambda: next(scan), scan.close):
                        try:
                            call()
                        except ValueError as error:
                            refused.append(str(error))
                return scan.searched, refused

            def work():
                collections.deque(scan, maxlen=0)
                self.assertEqual(scan.searched, len(image))

            return work, meanwhile

        half_done = self.seen_half_done(start, len(image), attempts=20)
        self.assertIsNotNone(half_done)
        self.assertEqual(half_done[0][1], ["the search is already running in another thread"] * 2)

    def test_blocks_below_the_threshold_keep_the_gil(self):
        for size, released in ((GIL_THRESHOLD - 8, False), (GIL_THRESHOLD, True)):
            with self.subTest(size=size):
                block = bytes(sealed(size))
                count = (64 << 20) // size

                def start():
                    blocks = iter([block] * count)
                    return (lambda: collections.deque(map(kyv.is_structure_valid, blocks), 0),
                            lambda: (operator.length_hint(blocks),))

                half_done = self.seen_half_done(start, count, attempts=20 if released else 3)
                self.assertEqual(half_done is not None, released, half_done)

    def test_an_interrupt_stops_the_search(self):
        # A block first, so that the search is known to run, then slow bytes for seconds.
        child = run_python(f"""
            import signal, struct
            import kyvstructuretools as kyv
            signal.signal(signal.SIGINT, signal.default_int_handler)
            block = bytearray(48)
            kyv.open_structure(block, {TYPE})
            kyv.close_structure(block)
            image = bytes(block) + {SLOW!r} * ((48 << 20) // 8)
            scan = kyv.find_structures(image)
            try:
                print(next(scan), flush=True)
                for found in scan:
                    print(found, flush=True)
            except KeyboardInterrupt:
                print("interrupted", scan.searched, len(image))
        """)
        try:
            self.assertEqual(child.stdout.readline(), "(0, 48)\n")
            child.send_signal(signal.SIGINT)
            output, errors = child.communicate(timeout=120)
        finally:
            child.kill()
            child.wait()
        self.assertEqual(errors, "")
        words = output.split()
        self.assertEqual(words[0], "interrupted", output)
        searched, length = int(words[1]), int(words[2])
        # Stopped within the pieces searched meanwhile, before the end.
        self.assertLess(searched, length)

    def test_out_of_memory_is_an_error_not_an_empty_result(self):
        failing = os.environ.get("KYV_FAILING_CALLS")
        if not failing:
            self.skipTest("KYV_FAILING_CALLS names no library (not built, or a sanitizer build, "
                          "whose runtime replaces the allocation it fails)")
        # A 4 MiB block is decided through stored prefixes, which take more than 128 KiB.
        child = run_python(f"""
            import kyvstructuretools as kyv
            block = bytearray(4 << 20)
            kyv.open_structure(block, {TYPE})
            kyv.close_structure(block)
            scan = kyv.find_structures(bytes(block) + bytes(64))
            try:
                print(list(scan))
            except kyv.KyvError as error:
                print(repr(error.status), repr(error.message), error.code, scan.searched)
        """, LD_PRELOAD=failing, KYV_FAIL_CALL="new")
        output, errors = child.communicate(timeout=120)
        self.assertEqual((output, errors), ("<Status.OUT_OF_MEMORY: 3> 'Out of memory.' 0 0\n", ""))


if __name__ == "__main__":
    unittest.main()
