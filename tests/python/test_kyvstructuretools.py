"""The Python module against the library named by KYV_STRUCTURE_TOOLS_LIBRARY, and against the
C++ interface through the program named by KYV_CXX_PEER."""

import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bindings" / "python"))
import kyvstructuretools as kyv  # noqa: E402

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
        with self.assertRaises(ValueError):
            list(kyv.find_structures(image, -1))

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
        with self.assertRaises(TypeError):
            kyv.close_structure(bytes(sealed()))
        with self.assertRaises(ValueError):
            kyv.open_structure(bytearray(64), 1 << 32)
        with self.assertRaises(ValueError):
            kyv.open_structure(bytearray(64), TYPE, -1)


if __name__ == "__main__":
    unittest.main()
