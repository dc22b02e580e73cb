"""Layout, on the module found on PYTHONPATH: the tool's table of refusals, values written and
read back, structures from ctypes, and blocks the tool named by KYVSTRUCT made and shows."""

import ctypes
import json
import os
import pathlib
import struct
import subprocess
import tempfile
import unittest

import kyvstructuretools as kyv
from kyvstructuretools import FieldError, Layout, LayoutError

TOOL = os.environ.get("KYVSTRUCT")
CASES = json.loads((pathlib.Path(__file__).parent.parent / "tools" / "kyvstruct" /
                    "layout_cases.json").read_text())
# Valid without a machine identity, whatever the host's adapters.
TYPE = 0x80000042


def opened(layout, type=None):
    block = bytearray(layout.size)
    kyv.open_structure(block, layout.type if type is None else type)
    return block


class SharedTableTest(unittest.TestCase):
    def test_layouts_are_refused_with_the_tools_messages(self):
        for case in CASES["layouts"]:
            with self.subTest(layout=case["layout"]):
                if case["error"] is None:
                    Layout.from_json(json.dumps(case["layout"]))
                else:
                    with self.assertRaises(LayoutError) as caught:
                        Layout.from_json(json.dumps(case["layout"]))
                    self.assertEqual(str(caught.exception), case["error"])

    def test_values_are_refused_with_the_tools_messages_and_nothing_is_written(self):
        layout = Layout.from_json(CASES["settings"])
        block = opened(layout)
        before = bytes(block)
        for case in CASES["values"]:
            with self.subTest(values=case["values"]):
                with self.assertRaises(FieldError) as caught:
                    layout.write(block, case["values"])
                self.assertEqual(str(caught.exception), case["error"])
                self.assertEqual(bytes(block), before)

    def test_text_that_is_not_one_strict_layout(self):
        head = ('{"format": "kyvstruct-layout", "version": 1, "name": "N", "size": 56, '
                '"abi": "x", ')
        cases = [
            ("[]", "a layout is a JSON object"),
            (head + '"size": 64, "fields": []}', 'key "size" appears twice in one object'),
            (head + '"fields": [{"name": "a", "offset": NaN, "kind": "bool"}]}',
             "not JSON: NaN is not a JSON value"),
        ]
        for text, error in cases:
            with self.subTest(text=text), self.assertRaises(LayoutError) as caught:
                Layout.from_json(text)
            self.assertEqual(str(caught.exception), error)
        deep = {"name": "s", "offset": 40, "kind": "struct", "size": 8, "fields": []}
        for _ in range(32):
            deep = {"name": "s", "offset": 40, "kind": "struct", "size": 8, "fields": [deep]}
        with self.assertRaises(LayoutError) as caught:
            Layout.from_json(json.loads(head + '"fields": []}') | {"fields": [deep]})
        self.assertEqual(str(caught.exception),
                         "field " + ".".join(["s"] * 33) + ": nested deeper than 32 levels")


class ValuesTest(unittest.TestCase):
    def setUp(self):
        self.layout = Layout.from_json(CASES["settings"])

    def test_values_read_back_as_written_and_write_the_same_bytes(self):
        values = {"volume": 255, "gain": [-2147483648, 2147483647, 0, -1],
                  "grid": [[1, 2, 3], [-32768, 32767, 0]], "on": True, "ratio": 0.1,
                  "scale": "-inf", "label": "0123456789abcdef", "mode": "full",
                  "limits": {"min": -5, "max": 10}, "u": {"i": 1069547520, "f": 1.5},
                  "a": 7, "b": -16}
        block = opened(self.layout)
        self.layout.write(block, values, seal=True)
        self.assertTrue(kyv.is_structure_valid(block))
        self.assertEqual(self.layout.read(block), values)
        self.assertEqual(struct.unpack_from("<f", block, 76)[0], struct.unpack("<f", struct.pack("<f", 0.1))[0])
        # The largest float and the smallest, which read back as their shortest text.
        for extreme in (3.4028235e38, -3.4028235e38, 1e-45):
            self.layout.write(block, {"ratio": extreme})
            self.assertEqual(self.layout.read(block)["ratio"], extreme)
        self.layout.write(block, {"ratio": 0.1})
        again = opened(self.layout)
        self.layout.write(again, json.loads(json.dumps(self.layout.read(block))))
        self.assertEqual(again[40:-8], block[40:-8])

    def test_bit_fields_and_unnamed_bytes_keep_their_neighbours(self):
        block = opened(self.layout)
        block[41:44] = b"\xee\xee\xee"
        block[120] = 0xFF
        block[123] = 0xA5
        self.layout.write(block, {"a": 2, "b": -3, "volume": 1})
        self.assertEqual(block[120], 0b11101010)
        self.assertEqual(block[123], 0xA5)
        self.assertEqual(block[41:44], b"\xee\xee\xee")
        self.assertEqual(self.layout.read(block)["b"], -3)

    def test_texts_that_are_not_utf8_or_hold_bytes_after_their_end_read_as_bytes(self):
        block = opened(self.layout)
        block[88:92] = b"ab\0c"
        self.assertEqual(self.layout.read(block)["label"], list(b"ab\0c") + [0] * 12)
        block[88:92] = b"\xff\0\0\0"
        self.assertEqual(self.layout.read(block)["label"][:2], [255, 0])
        self.layout.write(block, {"label": "hé"})
        self.assertEqual(self.layout.read(block)["label"], "hé")

    def test_a_block_of_another_type_or_size_is_refused_naming_both(self):
        cases = [
            (opened(self.layout, 0x80000043),
             "the block's type is 0x80000043, the layout Settings is for type 0x80001001"),
            (bytearray(struct.pack("<II", 48, 0x80001001)) + bytearray(128),
             "the block's size is 48, the layout Settings is for size 136"),
            (bytearray(64), "the buffer holds 64 bytes, the layout Settings is for size 136"),
        ]
        for block, error in cases:
            with self.subTest(error=error):
                for call in (lambda: self.layout.read(block),
                             lambda: self.layout.write(block, {"volume": 1})):
                    with self.assertRaises(FieldError) as caught:
                        call()
                    self.assertEqual(str(caught.exception), error)
        with self.assertRaises(TypeError):
            self.layout.write(bytes(opened(self.layout)), {"volume": 1})


class KyvHeader(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("type", ctypes.c_uint32),
                ("machineId", ctypes.c_uint64), ("reserved", ctypes.c_uint64),
                ("seconds", ctypes.c_int64), ("nanoseconds", ctypes.c_int32),
                ("zero", ctypes.c_uint32)]


class Limits(ctypes.Structure):
    _fields_ = [("min", ctypes.c_int32), ("max", ctypes.c_int32)]


class Payload(ctypes.Structure):
    _fields_ = [("volume", ctypes.c_uint8), ("gain", ctypes.c_int32 * 4),
                ("grid", (ctypes.c_int16 * 3) * 2), ("on", ctypes.c_bool),
                ("scale", ctypes.c_double), ("label", ctypes.c_char * 8),
                ("names", (ctypes.c_char * 4) * 2), ("table", Limits * 2),
                ("a", ctypes.c_uint32, 3), ("b", ctypes.c_int32, 5), ("big", ctypes.c_int64)]


class Block(ctypes.Structure):
    _fields_ = [("header", KyvHeader), ("payload", Payload), ("trailer", ctypes.c_uint8 * 8)]


class FromCtypesTest(unittest.TestCase):
    def test_a_whole_block_structure_reads_what_ctypes_wrote(self):
        layout = Layout.from_ctypes(Block, type=TYPE)
        self.assertEqual(layout.size, ctypes.sizeof(Block))
        self.assertEqual([f["name"] for f in layout.to_json()["fields"]], ["payload"])
        block = Block()
        kyv.open_structure(block, TYPE)
        block.payload.volume = 11
        block.payload.gain[2] = -7
        block.payload.grid[1][2] = 300
        block.payload.label = b"kitchen"
        block.payload.names[1].value = b"ab"
        block.payload.table[1].max = 9
        block.payload.a = 5
        block.payload.b = -3
        block.payload.big = -2 ** 63
        kyv.close_structure(block)
        fields = layout.read(block)["payload"]
        self.assertEqual(fields["volume"], 11)
        self.assertEqual(fields["gain"], [0, 0, -7, 0])
        self.assertEqual(fields["grid"], [[0, 0, 0], [0, 0, 300]])
        self.assertEqual(fields["label"], "kitchen")
        self.assertEqual(fields["names"], ["", "ab"])
        self.assertEqual(fields["table"], [{"min": 0, "max": 0}, {"min": 0, "max": 9}])
        self.assertEqual((fields["a"], fields["b"], fields["big"]), (5, -3, -2 ** 63))
        layout.write(block, {"payload": {"b": 15, "table": [{"min": 1, "max": 2},
                                                            {"min": 3, "max": 4}]}}, seal=True)
        self.assertTrue(kyv.is_structure_valid(block))
        self.assertEqual((block.payload.b, block.payload.a, block.payload.table[1].min),
                         (15, 5, 3))

    def test_a_payload_structure_is_placed_after_the_header(self):
        layout = Layout.from_ctypes(Payload, type=TYPE, payload=True)
        size = 48 + ctypes.sizeof(Payload)
        self.assertEqual(layout.size, size + -size % 8)
        offsets = {f["name"]: f["offset"] for f in layout.to_json()["fields"]}
        self.assertEqual(offsets["gain"], 40 + Payload.gain.offset)
        self.assertEqual(offsets["big"], 40 + Payload.big.offset)
        with self.assertRaises(LayoutError):
            Layout.from_ctypes(Payload, type=TYPE)


@unittest.skipUnless(TOOL, "KYVSTRUCT names no tool")
class WithTheToolTest(unittest.TestCase):
    def test_the_tool_and_python_read_and_write_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as directory:
            path = pathlib.Path(directory)
            (path / "layout.json").write_text(json.dumps(CASES["settings"]))
            layout = Layout.load(path / "layout.json")
            subprocess.run([TOOL, "create", "--layout", str(path / "layout.json"), "volume=9",
                            "gain=[1,-2,3,-4]", "ratio=0.3", "scale=nan", "label=hall",
                            "mode=eco", "b=-5", "u.f=2.5", str(path / "a.kyv")], check=True)
            made = bytearray((path / "a.kyv").read_bytes())
            shown = subprocess.run([TOOL, "show", "--json", "--layout",
                                    str(path / "layout.json"), str(path / "a.kyv")],
                                   check=True, capture_output=True, text=True).stdout
            values = json.loads(shown)["fields"]
            self.assertEqual(layout.read(made), values)
            block = opened(layout)
            layout.write(block, values)
            self.assertEqual(block[40:-8], made[40:-8])


if __name__ == "__main__":
    unittest.main()
