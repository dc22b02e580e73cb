"""The Python module (found on PYTHONPATH) against the library named by
KYV_STRUCTURE_TOOLS_LIBRARY, and against the C++ interface through the program named by
KYV_CXX_PEER."""

import array
import enum
import importlib.metadata
import inspect
import mmap
import multiprocessing
import os
import pathlib
import pickle
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc
import unittest

import kyvstructuretools as kyv

try:
    import numpy
except ImportError:
    numpy = None

PEER = os.environ.get("KYV_CXX_PEER")
# Valid without a machine identity, whatever the host's adapters.
TYPE = 0x80000042


def sealed(size=64, type=TYPE):
    block = bytearray(size)
    kyv.open_structure(block, type)
    block[40:size - 8] = bytes(range(40, size - 8))
    kyv.close_structure(block)
    return block


def with_size(block, size):
    changed = bytearray(block)
    changed[0:4] = struct.pack("<I", size)
    return changed


class PythonAndCxxTest(unittest.TestCase):
    def setUp(self):
        if not PEER:
            self.skipTest("KYV_CXX_PEER names no program")
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.file = pathlib.Path(directory.name) / "block"

    def cxx_calls_valid(self, block):
        self.file.write_bytes(block)
        status = subprocess.run([PEER, "check", str(self.file)]).returncode
        self.assertIn(status, (0, 3))
        return status == 0

    def test_blocks_sealed_in_cxx_validate_and_copy_in_python(self):
        subprocess.run([PEER, "seal", str(self.file), str(TYPE), "264"], check=True)
        received = self.file.read_bytes()
        self.assertTrue(kyv.is_structure_valid(received))
        mine = bytearray(264)
        kyv.open_structure(mine, TYPE)
        kyv.copy_structure(mine, received)
        self.assertEqual(mine, received)
        damaged = bytearray(received)
        damaged[100] ^= 1
        self.assertFalse(kyv.is_structure_valid(damaged))

    def test_blocks_sealed_in_python_validate_in_cxx(self):
        block = sealed(264)
        self.assertTrue(self.cxx_calls_valid(block))
        block[100] ^= 1
        self.assertFalse(self.cxx_calls_valid(block))
        self.assertFalse(self.cxx_calls_valid(with_size(sealed(48), 0xFFFFFFF8)))


class ModuleTest(unittest.TestCase):
    def test_forged_or_short_blocks_are_invalid(self):
        whole = bytes(sealed(64))
        cases = {
            "forged size on 48 bytes": bytes(with_size(whole[:48], 0xFFFFFFF8)),
            "size one past the bytes": bytes(with_size(whole, 72)),
            "cut short": whole[:63],
            "below 48 bytes": whole[:47],
            "size field only": whole[:4],
            "empty": b"",
        }
        self.assertTrue(kyv.is_structure_valid(whole))
        self.assertTrue(kyv.is_structure_valid(whole + b"more"))
        for name, block in cases.items():
            with self.subTest(name):
                self.assertFalse(kyv.is_structure_valid(block))
                self.assertFalse(kyv.is_structure_valid(bytearray(block)))

    def test_the_verdict_names_the_first_rule_broken(self):
        whole = bytes(sealed(64))
        changed = bytearray(whole)
        changed[50] ^= 1
        cases = {
            "valid": (whole, 0, "valid"),
            "below 48 bytes": (whole[:47], 2, "length below 48"),
            "cut short": (whole[:63], 8, "size beyond the length"),
            "payload changed": (changed, 9, "CRC mismatch"),
        }
        for name, (block, number, text) in cases.items():
            with self.subTest(name):
                self.assertEqual(kyv.structure_defect(block), (number, text))
                self.assertEqual(kyv.structure_defect(memoryview(bytearray(block))), (number, text))
        self.assertIs(kyv.structure_defect(changed)[0], kyv.Defect.CRC_MISMATCH)

    def test_find_structures_yields_every_block_inside_an_image(self):
        image = bytearray(bytes((i * 151 + 7) & 0xFF for i in range(3000)))
        image[100:164] = sealed(64)
        image[1001:1001 + 256] = sealed(256)
        image[3000 - 48:] = sealed(48)
        cases = {
            "every offset": (1, [(100, 64), (1001, 256), (2952, 48)]),
            "aligned to 4": (4, [(100, 64), (2952, 48)]),
            "bytes, not bytearray": (1, [(100, 64), (1001, 256), (2952, 48)]),
        }
        for name, (alignment, expected) in cases.items():
            with self.subTest(name):
                given = bytes(image) if name.startswith("bytes") else image
                self.assertEqual(list(kyv.find_structures(given, alignment)), expected)
        self.assertEqual(list(kyv.find_structures(b"")), [])

    def test_failures_carry_status_message_and_code(self):
        other = sealed(64, TYPE + 1)
        invalid = sealed(64)
        invalid[50] ^= 1
        opened = bytearray(64)
        kyv.open_structure(opened, TYPE)
        cases = {
            "open below 48": (lambda: kyv.open_structure(bytearray(64), TYPE, 47), kyv.MISUSE,
                              "OpenStructure invalid param. Structure Size < Minimal allowed value.",
                              -2),
            "open beyond the memory": (lambda: kyv.open_structure(bytearray(56), TYPE, 64),
                                       kyv.OUT_OF_BOUNDS,
                                       "Invalid parameters: size larger than the memory given.", 0),
            "close a size of 40": (lambda: kyv.close_structure(with_size(bytearray(64), 40)),
                                   kyv.MISUSE,
                                   "Invalid size of KyvStructure. Look at the code for the real "
                                   "size.", 40),
            "close a forged size": (lambda: kyv.close_structure(with_size(sealed(), 0xFFFFFFF8)),
                                    kyv.OUT_OF_BOUNDS,
                                    "Invalid parameters: size larger than the memory given.", 0),
            "copy other types": (lambda: kyv.copy_structure(bytearray(opened), other), kyv.MISUSE,
                                 "Invalid parameters: different types.", 0),
            "copy other sizes": (lambda: kyv.copy_structure(bytearray(opened), sealed(72)),
                                 kyv.MISUSE, "Sizes of structures are not equial.", 0),
            "copy an invalid source": (lambda: kyv.copy_structure(bytearray(opened), invalid),
                                       kyv.MISUSE,
                                       "Invalid parameters: IsStructureValid (SourceStructure) "
                                       "== false.", 0),
            "copy a short source": (lambda: kyv.copy_structure(bytearray(opened), sealed()[:60]),
                                    kyv.OUT_OF_BOUNDS,
                                    "Invalid parameters: size larger than the memory given.", 0),
        }
        for name, (call, status, message, code) in cases.items():
            with self.subTest(name):
                with self.assertRaises(kyv.KyvError) as raised:
                    call()
                self.assertEqual(raised.exception.status, status)
                self.assertEqual(raised.exception.message, message)
                self.assertEqual(raised.exception.code, code)

    def test_refused_copies_leave_the_destination_alone(self):
        destination = bytearray(64)
        kyv.open_structure(destination, TYPE)
        before = bytes(destination)
        source = sealed()
        source[60] ^= 1
        with self.assertRaises(kyv.KyvError):
            kyv.copy_structure(destination, source)
        self.assertEqual(destination, before)
        source[60] ^= 1
        kyv.copy_structure(destination, bytes(source))
        self.assertEqual(destination, source)

    def test_arguments_python_cannot_pass(self):
        block = bytearray(64)
        cases = {
            "bytes to write": (TypeError, "block must be writable, such as a bytearray, not 'bytes'",
                               lambda: kyv.close_structure(bytes(sealed()))),
            "a read-only view to write": (TypeError, "destination must be writable",
                                          lambda: kyv.copy_structure(memoryview(block).toreadonly(),
                                                                     sealed())),
            "no buffer": (TypeError, "block must be a bytes-like object, not 'int'",
                          lambda: kyv.is_structure_valid(64)),
            "a text": (TypeError, "block must be a bytes-like object, not 'str'",
                       lambda: kyv.is_structure_valid("x" * 64)),
            "every other byte": (TypeError, "block must be one contiguous piece of memory in C order",
                                 lambda: kyv.is_structure_valid(memoryview(block)[::2])),
            "a type as text": (TypeError, "type must be an int, not 'str'",
                               lambda: kyv.open_structure(block, "0x42")),
            "a size as float": (TypeError, "size must be an int, not 'float'",
                                lambda: kyv.open_structure(block, TYPE, 64.0)),
            "a type of 33 bits": (ValueError, "type must be between 0 and 4294967295, not 4294967296",
                                  lambda: kyv.open_structure(block, 1 << 32)),
            "a negative size": (ValueError, "size must be between 0 and 4294967295, not -1",
                                lambda: kyv.open_structure(block, TYPE, -1)),
            "a huge size": (ValueError, "size must be between", lambda: kyv.open_structure(
                block, TYPE, 1 << 70)),
            "no type": (TypeError, "open_structure() missing required argument 'type'",
                        lambda: kyv.open_structure(block)),
            "an unknown keyword": (TypeError, "unexpected keyword argument 'length'",
                                   lambda: kyv.open_structure(block, TYPE, length=64)),
            "one argument twice": (TypeError, "multiple values for argument 'type'",
                                   lambda: kyv.open_structure(block, TYPE, type=TYPE)),
            "too many": (TypeError, "takes at most 2 arguments",
                         lambda: kyv.close_structure(block, True, 1)),
            # The search's arguments are checked by the call, before any block is asked for.
            "an image that is no buffer": (TypeError, "image must be a bytes-like object, not 'int'",
                                           lambda: kyv.find_structures(64)),
            "an alignment as text": (TypeError, "alignment must be an int, not 'str'",
                                     lambda: kyv.find_structures(b"", "8")),
            "a negative alignment": (ValueError, "alignment must be between 0 and", lambda: kyv.
                                     find_structures(b"", -1)),
            "an image of every other byte": (TypeError, "image must be one contiguous piece",
                                             lambda: kyv.find_structures(memoryview(block)[::2])),
        }
        for name, (kind, message, call) in cases.items():
            with self.subTest(name):
                with self.assertRaises(kind) as raised:
                    call()
                self.assertIn(message, str(raised.exception))
                self.assertIs(type(raised.exception), kind)

    def test_size_is_the_whole_buffer_only_when_not_given(self):
        block = bytearray(64)
        kyv.open_structure(block, TYPE, size=None)
        self.assertEqual(struct.unpack_from("<I", block)[0], 64)
        kyv.open_structure(block, TYPE, size=56)
        self.assertEqual(struct.unpack_from("<I", block)[0], 56)
        # 0 is a size like any other, and too small.
        with self.assertRaises(kyv.KyvError) as raised:
            kyv.open_structure(block, TYPE, size=0)
        self.assertEqual((raised.exception.status, raised.exception.code), (kyv.MISUSE, -2))
        with self.assertRaises(kyv.KyvError):
            kyv.open_structure(block, TYPE, 0)

    def test_statuses_are_an_int_enum(self):
        self.assertTrue(issubclass(kyv.Status, enum.IntEnum))
        self.assertEqual([int(status) for status in kyv.Status], list(range(6)))
        with self.assertRaises(kyv.KyvError) as raised:
            kyv.open_structure(bytearray(56), TYPE, 64)
        self.assertIs(raised.exception.status, kyv.Status.OUT_OF_BOUNDS)
        self.assertEqual(str(raised.exception),
                         "Invalid parameters: size larger than the memory given. (code 0)")

    def test_version_is_the_library_s(self):
        self.assertRegex(kyv.__version__, r"^\d+\.\d+\.\d+$")
        self.assertEqual(kyv.library_version(), kyv.__version__)
        self.assertEqual(importlib.metadata.version("kyvstructuretools"), kyv.__version__)

    def test_signatures_are_those_of_the_stubs(self):
        signatures = {
            kyv.open_structure: "(block, type, size=None)",
            kyv.close_structure: "(block, update_time_stamp=True)",
            kyv.copy_structure: "(destination, source)",
            kyv.is_structure_valid: "(block)",
            kyv.structure_defect: "(block)",
            kyv.find_structures: "(image, alignment=1)",
            kyv.library_version: "()",
            kyv.StructureScan.close: "(self, /)",
        }
        for function, signature in signatures.items():
            with self.subTest(function.__name__):
                self.assertEqual(str(inspect.signature(function)), signature)
        # The keywords the signatures name are those the calls take.
        block = bytearray(64)
        kyv.open_structure(block=block, type=TYPE, size=None)
        kyv.close_structure(block=block, update_time_stamp=False)
        self.assertEqual(list(kyv.find_structures(image=block, alignment=1)), [(0, 64)])

    def test_the_widest_numbers_are_arguments(self):
        block = bytearray(64)
        kyv.open_structure(block, 0xFFFFFFFF)
        self.assertEqual(struct.unpack_from("<I", block, 4)[0], 0xFFFFFFFF)
        # A size of 2^32 - 1 reaches the library, which refuses it for the memory given.
        with self.assertRaises(kyv.KyvError) as raised:
            kyv.open_structure(block, TYPE, 0xFFFFFFFF)
        self.assertEqual(raised.exception.status, kyv.OUT_OF_BOUNDS)

    def test_close_stamps_the_time_unless_told_not_to(self):
        block = bytearray(64)
        kyv.open_structure(block, TYPE)
        stamp = struct.pack("<qiI", 1000, 500, 0)
        for arguments, kept in (((), False), ((True,), False), ((False,), True)):
            with self.subTest(arguments=arguments):
                block[24:40] = stamp
                before = time.time()
                kyv.close_structure(block, *arguments)
                seconds, nanoseconds, zero = struct.unpack_from("<qiI", block, 24)
                self.assertTrue(kyv.is_structure_valid(block))
                if kept:
                    self.assertEqual(bytes(block[24:40]), stamp)
                else:
                    self.assertGreaterEqual(seconds, int(before))
                    self.assertLessEqual(seconds, time.time() + 1)


def raise_kyv_error(size):
    kyv.open_structure(bytearray(56), TYPE, size)


class KyvErrorTest(unittest.TestCase):
    def assert_same_error(self, copy, original):
        self.assertIs(type(copy), kyv.KyvError)
        self.assertEqual((copy.status, copy.message, copy.code, str(copy)),
                         (original.status, original.message, original.code, str(original)))
        self.assertIs(copy.status, kyv.Status.OUT_OF_BOUNDS)

    def test_errors_pickle_whole(self):
        with self.assertRaises(kyv.KyvError) as raised:
            raise_kyv_error(64)
        original = raised.exception
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            with self.subTest(protocol=protocol):
                self.assert_same_error(pickle.loads(pickle.dumps(original, protocol)), original)

    def test_a_pool_worker_s_error_comes_back(self):
        with self.assertRaises(kyv.KyvError) as raised:
            raise_kyv_error(64)
        # An error that cannot be unpickled leaves the pool waiting forever: the timeout ends it.
        with multiprocessing.get_context("spawn").Pool(1) as pool:
            pending = pool.map_async(raise_kyv_error, [64])
            with self.assertRaises(kyv.KyvError) as returned:
                pending.get(timeout=60)
        self.assert_same_error(returned.exception, raised.exception)


class BufferTest(unittest.TestCase):
    """Every kind of buffer is read and written where it is, at any address."""

    def writable_buffers(self):
        """(name, buffer, the bytes seen through it) for 64 writable bytes."""
        outer = bytearray(70)
        yield "bytearray", bytearray(64), None
        yield "memoryview slice at an odd address", memoryview(outer)[3:67], outer
        yield "array of 32-bit words", array.array("I", bytes(64)), None
        mapped = mmap.mmap(-1, 64, access=mmap.ACCESS_WRITE)
        self.addCleanup(mapped.close)
        yield "writable mmap", mapped, None
        if numpy is not None:
            yield "numpy array of 32-bit words", numpy.zeros(16, dtype=numpy.uint32), None
            yield "numpy 2-D array", numpy.zeros((4, 16), dtype=numpy.uint8), None

    def test_open_close_and_copy_write_in_place(self):
        source = bytes(sealed())
        for name, buffer, outer in self.writable_buffers():
            with self.subTest(name):
                kyv.open_structure(buffer, TYPE)
                kyv.close_structure(buffer)
                self.assertTrue(kyv.is_structure_valid(buffer))
                self.assertEqual(bytes(memoryview(buffer).cast("B"))[4:8], struct.pack("<I", TYPE))
                kyv.copy_structure(buffer, source)
                self.assertEqual(bytes(memoryview(buffer).cast("B")), source)
                if outer is not None:
                    self.assertEqual(outer[:3] + outer[67:], bytes(6))

    def test_read_only_buffers_are_read_in_place(self):
        whole = bytes(sealed())
        with tempfile.TemporaryFile() as file:
            file.write(whole)
            file.flush()
            mapped = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
            self.addCleanup(mapped.close)
            cases = {
                "bytes": whole,
                "read-only memoryview slice": memoryview(b"xyz" + whole)[3:],
                "read-only mmap": mapped,
            }
            if numpy is not None:
                frozen = numpy.frombuffer(whole, dtype=numpy.uint8)
                cases["read-only numpy array"] = frozen
            destination = bytearray(64)
            kyv.open_structure(destination, TYPE)
            for name, buffer in cases.items():
                with self.subTest(name):
                    self.assertTrue(kyv.is_structure_valid(buffer))
                    kyv.copy_structure(destination, buffer)
                    self.assertEqual(destination, whole)

    def test_buffers_not_in_one_piece_raise_one_type_error(self):
        outer = bytearray(sealed(128))
        pieces = {"memoryview of every other byte": memoryview(outer)[::2]}
        if numpy is not None:
            pieces["numpy array of every other byte"] = numpy.zeros(128, dtype=numpy.uint8)[::2]
            pieces["numpy array in Fortran order"] = numpy.zeros((8, 16), numpy.uint8, order="F")
        calls = {
            "open": lambda buffer: kyv.open_structure(buffer, TYPE),
            "close": kyv.close_structure,
            "copy to": lambda buffer: kyv.copy_structure(buffer, sealed()),
            "copy from": lambda buffer: kyv.copy_structure(bytearray(64), buffer),
            "check": kyv.is_structure_valid,
            "verdict": kyv.structure_defect,
            "search": kyv.find_structures,
        }
        for kind, buffer in pieces.items():
            for name, call in calls.items():
                with self.subTest(kind, call=name):
                    with self.assertRaises(TypeError) as raised:
                        call(buffer)
                    self.assertRegex(str(raised.exception),
                                     r"^\w+ must be one contiguous piece of memory in C order$")
        released = memoryview(outer)
        released.release()
        with self.assertRaisesRegex(ValueError, "released memoryview"):
            kyv.is_structure_valid(released)

    def test_large_read_only_mapping_is_not_copied(self):
        size = 16 << 20
        block = bytearray(size)
        kyv.open_structure(block, TYPE)
        kyv.close_structure(block)
        with tempfile.TemporaryFile() as file:
            file.write(block)
            file.flush()
            del block
            with mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
                tracemalloc.start()
                try:
                    valid = kyv.is_structure_valid(mapped)
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
        self.assertTrue(valid)
        self.assertLess(peak, 64 << 10)

    @unittest.skipUnless(sys.platform.startswith("linux"), "ru_maxrss in KiB, as Linux gives it")
    @unittest.skipIf("san" in os.environ.get("LD_PRELOAD", ""),
                     "a sanitizer's shadow of the bytes read counts in the resident size")
    def test_large_read_only_mapping_is_not_copied_by_the_library(self):
        # tracemalloc sees only Python's allocations: the peak resident memory of a process of its
        # own also sees a copy made by the extension or the library. The mapping's pages are made
        # resident first, so that only a copy can raise the peak.
        size = 64 << 20
        block = bytearray(size)
        kyv.open_structure(block, TYPE)
        kyv.close_structure(block)
        child = (
            "import mmap, resource, sys\n"
            "import kyvstructuretools as kyv\n"
            "with open(sys.argv[1], 'rb') as file:\n"
            "    with mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:\n"
            "        sum(mapped[::mmap.PAGESIZE])\n"
            "        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "        valid = kyv.is_structure_valid(mapped)\n"
            "        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "print(valid, after - before)\n")
        with tempfile.NamedTemporaryFile() as file:
            file.write(block)
            file.flush()
            del block
            ran = subprocess.run([sys.executable, "-c", child, file.name], check=True,
                                 capture_output=True, text=True)
        valid, grown_kib = ran.stdout.split()
        self.assertEqual(valid, "True")
        # A copy of the 64 MiB would add tens of MiB.
        self.assertLess(int(grown_kib), 4 << 10)

    def test_threads_check_and_seal_their_own_blocks(self):
        failures = []

        def work(index):
            for size in (48, 4096, 8192, 1 << 16):
                block = bytearray(size)
                kyv.open_structure(block, TYPE + index)
                kyv.close_structure(block, update_time_stamp=False)
                copy = bytearray(size)
                kyv.open_structure(copy, TYPE + index)
                kyv.copy_structure(copy, bytes(block))
                if not (kyv.is_structure_valid(block) and copy == block):
                    failures.append((index, size))

        threads = [threading.Thread(target=work, args=(index,)) for index in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])


class LibraryLoadTest(unittest.TestCase):
    def test_a_library_that_cannot_be_loaded_is_named(self):
        environment = dict(os.environ, KYV_STRUCTURE_TOOLS_LIBRARY="/nonexistent/libKyv.so.1")
        result = subprocess.run([sys.executable, "-c", "import kyvstructuretools"],
                                env=environment, capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("ImportError: kyvstructuretools: cannot load /nonexistent/libKyv.so.1, "
                      "named by KYV_STRUCTURE_TOOLS_LIBRARY", result.stderr)


if __name__ == "__main__":
    unittest.main()
