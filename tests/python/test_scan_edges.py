"""find_structures at the edges of size_t and of the search's chunks of 16 Ki offsets, on images
that end where a page that cannot be read begins and on images that begin where one ends (Linux):
a read past the image or before it ends the process, and an offset rounded up past 2**64 - 1 would
wrap to one the alignment leaves out."""

import ctypes
import mmap
import sys
import unittest

import kyvstructuretools as kyv

TYPE = 0x80000042
CHUNK = 16384
SIZE_MAX = 2**64 - 1
# mprotect's protection for no access (mmap has PROT_READ and PROT_WRITE only).
PROT_NONE = 0


def sealed(size=48):
    block = bytearray(size)
    kyv.open_structure(block, TYPE)
    kyv.close_structure(block, False)
    return bytes(block)


class GuardedImage:
    """`length` zero bytes, the blocks written at their offsets, and a page that cannot be read
    after them or (`at_start`) before them."""

    def __init__(self, length, blocks, at_start=False):
        page = mmap.PAGESIZE
        self.pages = (length + page - 1) // page + 2
        self.mapping = mmap.mmap(-1, self.pages * page)
        end = (self.pages - 1) * page
        self.start = page if at_start else end - length
        for offset, block in blocks:
            self.mapping[self.start + offset:self.start + offset + len(block)] = block
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mprotect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
        anchor = ctypes.c_char.from_buffer(self.mapping)
        address = ctypes.addressof(anchor)
        del anchor
        for guard in (0, end):
            if libc.mprotect(ctypes.c_void_p(address + guard), page, PROT_NONE) != 0:
                raise OSError(ctypes.get_errno(), "mprotect")
        self.view = memoryview(self.mapping)[self.start:self.start + length]

    def close(self):
        self.view.release()
        self.mapping.close()


@unittest.skipUnless(sys.platform.startswith("linux") and sys.maxsize > 2**32,
                     "guard pages through mprotect, and a 64-bit size_t")
class ScanEdgeTest(unittest.TestCase):
    def test_every_alignment_and_length_stays_inside_the_image(self):
        block = sealed()
        cases = [
            ("length 0", 0, 1, [], []),
            ("length 47", 47, 1, [], []),
            ("length 48, alignment 2**64 - 1", 48, SIZE_MAX, [0], [0]),
            ("2**64 - 1 looks at offset 0 only", 65536 + 48, SIZE_MAX, [0, 65536], [0]),
            ("2**64 - 1, zeros up to the guard", 16432, SIZE_MAX, [], []),
            ("2**64 - 16384", 3 * CHUNK, SIZE_MAX - CHUNK + 1, [0, CHUNK, 2 * CHUNK], [0]),
            ("2**63", 3 * CHUNK, 2**63, [0, CHUNK], [0]),
            ("16 Ki - 1 offsets", CHUNK - 1 + 47, 1, [CHUNK - 2], [CHUNK - 2]),
            ("16 Ki offsets", CHUNK + 47, 1, [CHUNK - 1], [CHUNK - 1]),
            ("16 Ki + 1 offsets", CHUNK + 1 + 47, 1, [0, CHUNK], [0, CHUNK]),
            ("alignment 8 leaves out 500", 1024, 8, [8, 500, 600], [8, 600]),
            ("alignment 24, 20,000 zero bytes", 20000, 24, [], []),
            ("alignment 24 past the first chunk", 40000, 24, [24, 16392, 18004, 24000],
             [24, 16392, 24000]),
        ]
        for name, length, alignment, planted, expected in cases:
            for at_start in (False, True):
                with self.subTest(name, at_start=at_start):
                    image = GuardedImage(length, [(offset, block) for offset in planted], at_start)
                    try:
                        found = list(kyv.find_structures(image.view, alignment))
                    finally:
                        image.close()
                    self.assertEqual(found, [(offset, 48) for offset in expected])


if __name__ == "__main__":
    unittest.main()
