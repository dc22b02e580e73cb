"""examples/python/scan_many_images.py on a local cluster of two worker processes of Dask's
distributed scheduler, reachable from 127.0.0.1 only: the same blocks, in the same order, as
`kyvstruct scan` (the program named by KYVSTRUCT) finds in the same images. Exits with 77 when
distributed is not installed."""

import importlib.util
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import unittest

if importlib.util.find_spec("distributed") is None:
    print("skipped: Dask's distributed is not installed for this Python "
          "(Debian: python3-distributed)")
    sys.exit(77)

import kyvstructuretools as kyv

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python" / "scan_many_images.py"
TYPE = 0x80000042


def sealed(size):
    block = bytearray(size)
    kyv.open_structure(block, TYPE)
    kyv.close_structure(block)
    return bytes(block)


def images():
    """Name and bytes of each image: blocks across the search's seams between pieces and
    batches, nested ones, none, and too few bytes for any."""
    generator = random.Random(7)
    large = bytearray(generator.randbytes(9 << 20))
    for offset, size in ((0, 48), ((4 << 20) - 16, 64), (5 << 20, 1 << 20), ((9 << 20) - 56, 56)):
        large[offset:offset + size] = sealed(size)
    nested = bytearray(sealed(4096))
    nested[100:100 + 48 * 20] = sealed(48) * 20
    kyv.close_structure(nested)
    return {
        "large.img": bytes(large),
        "empty.img": b"",
        "none.img": generator.randbytes(10000),
        "dense.img": sealed(48) * 9000,
        "nested.img": bytes(nested),
        "short.img": sealed(48)[:47],
    }


class DistributedScanTest(unittest.TestCase):
    def test_the_example_finds_what_kyvstruct_scan_finds(self):
        with tempfile.TemporaryDirectory() as directory:
            names = list(images().items())
            for name, content in names:
                pathlib.Path(directory, name).write_bytes(content)
            files = [name for name, _ in names]
            tool = subprocess.run([os.environ["KYVSTRUCT"], "scan", "--json", *files],
                                  cwd=directory, capture_output=True, text=True, check=True)
            expected = [f"{line['file']}: offset {line['offset']}: size {line['size']}"
                        for line in map(json.loads, tool.stdout.splitlines())]
            example = subprocess.run([sys.executable, str(EXAMPLE), "--workers", "2", *files],
                                     cwd=directory, capture_output=True, text=True, timeout=300)
        self.assertEqual(example.returncode, 0, example.stderr)
        self.assertEqual(example.stdout.splitlines(), expected)
        self.assertEqual(len(expected), 4 + 9000 + 21)


if __name__ == "__main__":
    unittest.main()
