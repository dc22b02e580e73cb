"""A block's fields by name, through a layout: the JSON description of one block type that
``kyvstruct-layout`` writes and ``kyvstruct show/get/set/create --layout`` read (docs/layouts.md).

``Layout.load(path)`` and ``Layout.from_json(obj)`` read a layout file with the tool's rules and
messages; ``Layout.from_ctypes(Structure, type=...)`` takes one from a ``ctypes.Structure``.
``layout.read(block)`` gives the fields as a dictionary, the values JSON's "fields" object;
``layout.write(block, values)`` checks every value first and writes nothing unless all are good.
"""

from __future__ import annotations

import ctypes
import json
import math
import os
import re
import struct
import collections.abc as _abc
from typing import Any

__all__ = ["Layout", "LayoutField", "LayoutError", "FieldError"]

HEADER_SIZE = 40
_MAX_DEPTH = 32
_UINT32_MAX = 0xFFFFFFFF
_KIND_KEYS = {
    "int": {"bits", "count", "bit_offset", "bit_width"},
    "uint": {"bits", "count", "bit_offset", "bit_width"},
    "bool": {"bits", "count", "bit_offset", "bit_width"},
    "float": {"count"},
    "double": {"count"},
    "text": {"length", "count"},
    "enum": {"bits", "signed", "values", "count", "bit_offset", "bit_width"},
    "struct": {"size", "fields", "count"},
    "union": {"size", "fields", "count"},
    "padding": {"size"},
}
_TOP_KEYS = ("format", "version", "name", "type", "size", "abi", "fields", "comment")
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
# Half a unit in the last place above the largest float: from there on a value rounds to infinity.
_FLOAT_BEYOND = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0] + 2.0 ** 103


class LayoutError(ValueError):
    """A layout that breaks a rule: the message names the field path and the rule."""


class FieldError(ValueError):
    """A value or a field path that cannot be used: the message names the field and the rule."""


def _dump(value: Any) -> str:
    """A value as the tool's messages show it: compact JSON."""
    try:
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    except (TypeError, ValueError):
        return repr(value)


def _is_integer(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _quoted(text: str) -> str:
    return json.dumps(text, ensure_ascii=False)


class LayoutField:
    """One member of a layout; offsets are from the start of the block."""

    __slots__ = ("name", "kind", "offset", "bits", "signed", "element_size", "count",
                 "bit_offset", "bit_width", "values", "fields")

    def __init__(self) -> None:
        self.name: str | None = None
        self.kind: str = "padding"
        self.offset: int = 0
        self.bits: int = 0
        self.signed: bool = False
        self.element_size: int = 0
        self.count: list[int] = []
        self.bit_offset: int = 0
        self.bit_width: int = 0
        self.values: dict[str, int] = {}
        self.fields: list[LayoutField] = []

    @property
    def elements(self) -> int:
        return math.prod(self.count)

    @property
    def extent(self) -> int:
        return self.elements * self.element_size

    def to_json(self) -> dict[str, Any]:
        entry: dict[str, Any] = {"name": self.name, "offset": self.offset, "kind": self.kind}
        if self.kind in ("int", "uint", "enum") or (self.kind == "bool" and self.bits != 8):
            entry["bits"] = self.bits
        if self.kind == "enum":
            entry["signed"] = self.signed
            entry["values"] = dict(self.values)
        if self.kind == "text":
            entry["length"] = self.element_size
        if self.kind in ("struct", "union", "padding"):
            entry["size"] = self.element_size
        if self.count:
            entry["count"] = self.count[0] if len(self.count) == 1 else list(self.count)
        if self.bit_width:
            entry["bit_offset"] = self.bit_offset
            entry["bit_width"] = self.bit_width
        if self.kind in ("struct", "union"):
            entry["fields"] = [member.to_json() for member in self.fields]
        return entry


def _refuse(label: str, rule: str) -> LayoutError:
    return LayoutError(f"field {label}: {rule}" if label else rule)


def _unsigned(obj: _abc.Mapping[str, Any], key: str, low: int, high: int, label: str) -> int:
    if key not in obj:
        raise _refuse(label, f"missing key {_quoted(key)}")
    value = obj[key]
    if not _is_integer(value) or not low <= value <= high:
        raise _refuse(label, f"{_quoted(key)} must be an integer from {low} to {high}, "
                             f"not {_dump(value)}")
    return int(value)


def _read_field(obj: Any, parent: str, index: int, depth: int) -> LayoutField:
    label = (parent + "." if parent else "") + f"fields[{index}]"
    if not isinstance(obj, _abc.Mapping):
        raise _refuse(label, "not a JSON object")
    field = LayoutField()
    if "kind" not in obj:
        raise _refuse(label, 'missing key "kind"')
    kind = obj["kind"]
    if not isinstance(kind, str) or kind not in _KIND_KEYS:
        raise _refuse(label, f"unknown kind {_dump(kind)} (int, uint, bool, float, double, "
                             "text, enum, struct, union or padding)")
    field.kind = kind
    name = obj.get("name")
    if kind == "padding":
        if name is not None:
            raise _refuse(label, "padding has no name")
    else:
        if name is None:
            raise _refuse(label, "only padding may be unnamed")
        if not isinstance(name, str) or not _IDENTIFIER.match(name):
            raise _refuse(label, f"name {_dump(name)} is not an identifier")
        field.name = name
        label = (parent + "." if parent else "") + name
    for key in obj:
        if key not in ("name", "offset", "kind") and key not in _KIND_KEYS[kind]:
            raise _refuse(label, f"unknown key {_quoted(key)} for kind {kind}")
    field.offset = _unsigned(obj, "offset", 0, _UINT32_MAX, label)

    if kind in ("int", "uint", "enum", "bool"):
        if kind == "bool" and "bits" not in obj:
            field.bits = 8
        else:
            field.bits = _unsigned(obj, "bits", 0, _UINT32_MAX, label)
            if field.bits not in (8, 16, 32, 64):
                raise _refuse(label, f"bits {field.bits} is not one of 8, 16, 32, 64")
        field.element_size = field.bits // 8
    field.signed = kind == "int"
    if kind == "float":
        field.bits, field.element_size = 32, 4
    elif kind == "double":
        field.bits, field.element_size = 64, 8
    elif kind == "text":
        field.element_size = _unsigned(obj, "length", 1, _UINT32_MAX, label)
    elif kind in ("struct", "union", "padding"):
        field.element_size = _unsigned(obj, "size", 1, _UINT32_MAX, label)

    if kind == "enum":
        if "signed" in obj:
            if not isinstance(obj["signed"], bool):
                raise _refuse(label, '"signed" must be true or false')
            field.signed = obj["signed"]
        if "values" not in obj:
            raise _refuse(label, 'missing key "values"')
        values = obj["values"]
        if not isinstance(values, _abc.Mapping):
            raise _refuse(label, '"values" must be an object of names to integers')
        low, high = _range(field.signed, field.bits)
        for value_name, value in values.items():
            if not isinstance(value_name, str) or not _IDENTIFIER.match(value_name):
                raise _refuse(label, f"value name {_dump(value_name)} is not an identifier")
            if not _is_integer(value) or not low <= value <= high:
                raise _refuse(label, f"value {_quoted(value_name)} = {_dump(value)} does not fit "
                                     f"{field.bits} {'signed' if field.signed else 'unsigned'} bits")
            field.values[value_name] = value

    if "count" in obj:
        count = obj["count"]
        dimensions = list(count) if isinstance(count, list) else [count]
        if not dimensions:
            raise _refuse(label, '"count" must not be an empty array')
        for dimension in dimensions:
            if not _is_integer(dimension) or not 1 <= dimension <= _UINT32_MAX:
                raise _refuse(label, f"count {_dump(dimension)} is not an integer from 1 to "
                                     "4294967295")
            field.count.append(dimension)
    extent = field.element_size
    for dimension in field.count:
        extent *= dimension
        if extent > _UINT32_MAX:
            raise _refuse(label, "its elements take more than 4294967295 bytes")

    if ("bit_offset" in obj) != ("bit_width" in obj):
        raise _refuse(label, "bit_offset and bit_width go together")
    if "bit_width" in obj:
        if field.count:
            raise _refuse(label, "a bit-field cannot be an array")
        field.bit_width = _unsigned(obj, "bit_width", 1, field.bits, label)
        field.bit_offset = _unsigned(obj, "bit_offset", 0, field.bits - 1, label)
        if field.bit_offset + field.bit_width > field.bits:
            raise _refuse(label, f"bits {field.bit_offset} to "
                                 f"{field.bit_offset + field.bit_width - 1} lie beyond its "
                                 f"{field.bits}-bit unit")

    if kind in ("struct", "union"):
        if depth >= _MAX_DEPTH:
            raise _refuse(label, f"nested deeper than {_MAX_DEPTH} levels")
        if "fields" not in obj:
            raise _refuse(label, 'missing key "fields"')
        field.fields = _read_fields(obj["fields"], label, depth + 1)
    return field


def _read_fields(array: Any, parent: str, depth: int) -> list[LayoutField]:
    if not isinstance(array, list):
        raise _refuse(parent, '"fields" must be an array')
    return [_read_field(entry, parent, index, depth) for index, entry in enumerate(array)]


def _label(field: LayoutField, parent: str, index: int) -> str:
    prefix = parent + "." if parent else ""
    return prefix + (f"fields[{index}]" if field.kind == "padding" else str(field.name))


def _bits_of(field: LayoutField) -> tuple[int, int]:
    if field.bit_width:
        low = field.offset * 8 + field.bit_offset
        return low, low + field.bit_width
    return field.offset * 8, (field.offset + field.extent) * 8


def _check_level(fields: list[LayoutField], start: int, end: int, where: str, is_union: bool,
                 parent: str) -> None:
    names: set[str] = set()
    for index, field in enumerate(fields):
        label = _label(field, parent, index)
        if field.name is not None:
            if field.name in names:
                raise _refuse(label, f"the name is used twice in {where}")
            names.add(field.name)
        length = field.bits // 8 if field.bit_width else field.extent
        if field.offset < start:
            raise _refuse(label, f"starts at {field.offset}, before {where} (offset {start})")
        if field.offset + length > end:
            raise _refuse(label, f"ends at {field.offset + length}, beyond the end of {where} "
                                 f"({end})")
        if field.kind in ("struct", "union"):
            _check_level(field.fields, field.offset, field.offset + field.element_size,
                         f"its {field.kind}", field.kind == "union", label)
    if is_union:
        return
    order = sorted(range(len(fields)), key=lambda i: _bits_of(fields[i])[0])
    reached, reached_by = 0, -1
    for index in order:
        low, high = _bits_of(fields[index])
        if reached_by >= 0 and low < reached:
            raise _refuse(_label(fields[index], parent, index),
                          "overlaps field " + _label(fields[reached_by], parent, reached_by))
        if reached_by < 0 or high > reached:
            reached, reached_by = high, index


def _range(signed: bool, width: int) -> tuple[int, int]:
    if signed:
        return -(1 << (width - 1)), (1 << (width - 1)) - 1
    return 0, (1 << width) - 1


def _type_name(field: LayoutField) -> str:
    if field.bit_width:
        return f"{field.bit_width}-bit {'signed' if field.signed else 'unsigned'} bit-field"
    if field.kind in ("int", "uint"):
        return f"{field.kind}{field.bits}"
    if field.kind == "enum":
        return f"enum of {field.bits} {'signed' if field.signed else 'unsigned'} bits"
    return field.kind


def _shortest_float(value: float) -> float:
    """The double nearest the shortest decimal that reads back as the float `value`."""
    for digits in range(1, 10):
        candidate = float(f"{value:.{digits}g}")
        # Near the largest float a short decimal rounds up beyond it.
        if abs(candidate) < _FLOAT_BEYOND and \
                struct.unpack("<f", struct.pack("<f", candidate))[0] == value:
            return candidate
    return value


def _stride(field: LayoutField, dimensions: _abc.Sequence[int]) -> int:
    return field.element_size * math.prod(dimensions[1:])


class _Block:
    """The bytes of a block and the reads and writes of units in them."""

    def __init__(self, data: bytearray | memoryview) -> None:
        self.data = data

    def unit(self, field: LayoutField, at: int) -> int:
        value = int.from_bytes(self.data[at:at + field.bits // 8], "little")
        width = field.bits
        if field.bit_width:
            value = (value >> field.bit_offset) & ((1 << field.bit_width) - 1)
            width = field.bit_width
        if field.signed and value >> (width - 1):
            value -= 1 << width
        return value

    def set_unit(self, field: LayoutField, at: int, value: int) -> None:
        size = field.bits // 8
        if field.bit_width:
            mask = ((1 << field.bit_width) - 1) << field.bit_offset
            old = int.from_bytes(self.data[at:at + size], "little")
            value = (old & ~mask) | ((value << field.bit_offset) & mask)
        self.data[at:at + size] = (value & ((1 << field.bits) - 1)).to_bytes(size, "little")


def _read_scalar(field: LayoutField, block: _Block, at: int) -> Any:
    kind = field.kind
    if kind in ("int", "uint"):
        return block.unit(field, at)
    if kind == "bool":
        return block.unit(field, at) != 0
    if kind == "enum":
        value = block.unit(field, at)
        for name, named in field.values.items():
            if named == value:
                return name
        return value
    if kind in ("float", "double"):
        number = struct.unpack("<f" if kind == "float" else "<d",
                               bytes(block.data[at:at + field.element_size]))[0]
        if math.isnan(number):
            return "nan"
        if math.isinf(number):
            return "inf" if number > 0 else "-inf"
        return _shortest_float(number) if kind == "float" else number
    raw = bytes(block.data[at:at + field.element_size])
    text, _, rest = raw.partition(b"\0")
    if not rest.strip(b"\0"):
        try:
            return text.decode("utf-8")
        except UnicodeDecodeError:
            pass
    return list(raw)


def _read(field: LayoutField, at: int, dimensions: _abc.Sequence[int], block: _Block) -> Any:
    if dimensions:
        stride = _stride(field, dimensions)
        return [_read(field, at + i * stride, dimensions[1:], block) for i in range(dimensions[0])]
    if field.kind in ("struct", "union"):
        return {member.name: _read(member, at + member.offset - field.offset, member.count, block)
                for member in field.fields if member.kind != "padding"}
    return _read_scalar(field, block, at)


def _fit(field: LayoutField, value: int, path: str) -> int:
    low, high = _range(field.signed, field.bit_width or field.bits)
    if not low <= value <= high:
        raise FieldError(f"{path}: {value} is out of range for {_type_name(field)} "
                         f"({low} to {high})")
    return value


def _write_scalar(field: LayoutField, value: Any, path: str, block: _Block, at: int) -> None:
    kind = field.kind
    shown = _dump(value)
    if kind in ("int", "uint"):
        if not _is_integer(value):
            raise FieldError(f"{path}: {shown} is not an integer")
        block.set_unit(field, at, _fit(field, value, path))
    elif kind == "enum":
        if isinstance(value, str) and value in field.values:
            value = field.values[value]
        elif not _is_integer(value):
            raise FieldError(f"{path}: {shown} is not a value of the enumeration "
                             f"({', '.join(field.values)}) nor an integer")
        block.set_unit(field, at, _fit(field, value, path))
    elif kind == "bool":
        if isinstance(value, bool) or (_is_integer(value) and value in (0, 1)):
            block.set_unit(field, at, int(value))
        else:
            raise FieldError(f"{path}: {shown} is not true, false, 0 or 1")
    elif kind in ("float", "double"):
        if isinstance(value, str) and value in ("nan", "inf", "-inf"):
            number = float(value)
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            number = float(value)
        else:
            raise FieldError(f'{path}: {shown} is not a number, "nan", "inf" or "-inf"')
        if kind == "float":
            if math.isfinite(number) and abs(number) >= _FLOAT_BEYOND:
                raise FieldError(f"{path}: {shown} is out of range for float")
            block.data[at:at + 4] = struct.pack("<f", number)
        else:
            block.data[at:at + 8] = struct.pack("<d", number)
    elif kind == "text":
        length = field.element_size
        if isinstance(value, list):
            if len(value) != length:
                raise FieldError(f"{path}: an array of its {length} bytes must have as many "
                                 f"elements, not {len(value)}")
            for byte in value:
                if not _is_integer(byte) or not 0 <= byte <= 255:
                    raise FieldError(f"{path}: byte {_dump(byte)} is not an integer from 0 to 255")
            block.data[at:at + length] = bytes(value)
            return
        if not isinstance(value, str):
            raise FieldError(f"{path}: {shown} is not a text")
        encoded = value.encode("utf-8")
        if len(encoded) > length:
            raise FieldError(f"{path}: a text of {len(encoded)} bytes is longer than the field's "
                             f"{length}")
        if b"\0" in encoded:
            raise FieldError(f"{path}: a text holds no NUL byte")
        block.data[at:at + length] = encoded.ljust(length, b"\0")


def _write_members(parent: LayoutField | None, members: list[LayoutField], shift: int,
                   value: Any, path: str, block: _Block) -> None:
    if not isinstance(value, _abc.Mapping):
        raise FieldError(f"{path or 'fields'}: {_dump(value)} is not an object of field values")
    for name, member_value in value.items():
        member_path = f"{path}.{name}" if path else str(name)
        member = next((m for m in members if m.kind != "padding" and m.name == name), None)
        if member is None:
            raise FieldError(f"{member_path}: no such field" +
                             (f" in {parent.name}" if parent is not None else ""))
        _write(member, member.offset + shift, member.count, member_value, member_path, block)


def _write(field: LayoutField, at: int, dimensions: _abc.Sequence[int], value: Any, path: str,
           block: _Block) -> None:
    if dimensions:
        if not isinstance(value, (list, tuple)) or len(value) != dimensions[0]:
            raise FieldError(f"{path}: expected an array of {dimensions[0]} elements, not "
                             f"{_dump(value)}")
        stride = _stride(field, dimensions)
        for i, element in enumerate(value):
            _write(field, at + i * stride, dimensions[1:], element, f"{path}[{i}]", block)
    elif field.kind in ("struct", "union"):
        _write_members(field, field.fields, at - field.offset, value, path, block)
    else:
        _write_scalar(field, value, path, block, at)


def _strict_json(text: str | bytes) -> Any:
    def no_duplicates(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
        result: dict[str, Any] = {}
        for key, value in pairs:
            if key in result:
                raise LayoutError(f"key {_quoted(key)} appears twice in one object")
            result[key] = value
        return result

    def no_constant(name: str) -> Any:
        raise LayoutError(f"not JSON: {name} is not a JSON value")

    try:
        return json.loads(text, object_pairs_hook=no_duplicates, parse_constant=no_constant)
    except json.JSONDecodeError as error:
        raise LayoutError(f"not JSON: {error}") from None


# The kinds of ctypes' simple types, by their struct format code; the bits are their sizes.
_CTYPES_CODES = {"b": "int", "h": "int", "i": "int", "l": "int", "q": "int", "c": "int",
                 "B": "uint", "H": "uint", "I": "uint", "L": "uint", "Q": "uint",
                 "?": "bool", "f": "float", "d": "double"}


def _ctypes_field(name: str | None, ctype: Any, offset: int, bits: tuple[int, int] | None,
                  shift: int) -> LayoutField:
    field = LayoutField()
    field.name = name
    field.offset = offset + shift
    dimensions: list[int] = []
    while issubclass(ctype, ctypes.Array) and ctype._type_ is not ctypes.c_char:
        dimensions.append(ctype._length_)
        ctype = ctype._type_
    field.count = dimensions
    if issubclass(ctype, ctypes.Array):  # c_char * N: text
        field.kind, field.element_size = "text", ctype._length_
    elif issubclass(ctype, (ctypes.Structure, ctypes.Union)):
        field.kind = "struct" if issubclass(ctype, ctypes.Structure) else "union"
        field.element_size = ctypes.sizeof(ctype)
        field.fields = _ctypes_members(ctype, field.offset)
    else:
        kind = _CTYPES_CODES.get(str(getattr(ctype, "_type_", "")))
        if kind is None:
            raise LayoutError(f"field {name}: ctypes type {ctype.__name__} has no layout kind")
        field.kind, field.bits = kind, ctypes.sizeof(ctype) * 8
        field.signed = field.kind == "int"
        field.element_size = field.bits // 8
    if bits is not None:
        field.bit_offset, field.bit_width = bits
    return field


def _ctypes_members(structure: Any, shift: int) -> list[LayoutField]:
    members = []
    for entry in structure._fields_:
        name, ctype = entry[0], entry[1]
        descriptor = getattr(structure, name)
        bits = None
        if len(entry) > 2:
            if hasattr(descriptor, "bit_size"):  # Python 3.14 on
                bits = (descriptor.bit_offset, descriptor.bit_size)
            else:
                bits = (descriptor.size & 0xFFFF, descriptor.size >> 16)
        members.append(_ctypes_field(name, ctype, descriptor.offset, bits, shift))
    return members


class Layout:
    """One block type's fields: read from a layout file, or taken from a ctypes structure."""

    def __init__(self, name: str, size: int, fields: list[LayoutField], type: int | None = None,
                 abi: str = "native") -> None:
        self.name = name
        self.size = size
        self.fields = fields
        self.type = type
        self.abi = abi

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Layout:
        """Reads and checks the layout file at `path`; a broken rule raises LayoutError."""
        with open(path, "rb") as file:
            return cls.from_json(_strict_json(file.read()))

    @classmethod
    def from_json(cls, layout: _abc.Mapping[str, Any] | str | bytes) -> Layout:
        """Checks a layout given as its JSON text or as the object that text holds."""
        obj = _strict_json(layout) if isinstance(layout, (str, bytes)) else layout
        if not isinstance(obj, _abc.Mapping):
            raise LayoutError("a layout is a JSON object")
        for key in obj:
            if key not in _TOP_KEYS:
                raise LayoutError(f"unknown key {_quoted(key)}")
        for key in ("format", "version", "name", "size", "abi", "fields"):
            if key not in obj:
                raise LayoutError(f"missing key {_quoted(key)}")
        if obj["format"] != "kyvstruct-layout":
            raise LayoutError(f'"format" must be "kyvstruct-layout", not {_dump(obj["format"])}')
        if not _is_integer(obj["version"]) or obj["version"] != 1:
            raise LayoutError(f"version {_dump(obj['version'])} is not known (this reader knows "
                              "version 1)")
        if "comment" in obj and not isinstance(obj["comment"], str):
            raise LayoutError('"comment" must be a string')
        for key in ("name", "abi"):
            if not isinstance(obj[key], str):
                raise LayoutError(f"{_quoted(key)} must be a string")

        def whole(key: str, low: int) -> int:
            value = obj[key]
            if not _is_integer(value) or not low <= value <= _UINT32_MAX:
                raise LayoutError(f"{_quoted(key)} must be an integer from {low} to 4294967295, "
                                  f"not {_dump(value)}")
            return int(value)

        block_type = whole("type", 1) if "type" in obj else None
        size = whole("size", 48)
        if size % 8:
            raise LayoutError(f"size {size} is not a multiple of 8")
        fields = _read_fields(obj["fields"], "", 0)
        _check_level(fields, HEADER_SIZE, size - 8, "the payload", False, "")
        return cls(obj["name"], size, fields, block_type, obj["abi"])

    @classmethod
    def from_ctypes(cls, structure: type, type: int | None = None, abi: str = "native",
                    payload: bool = False) -> Layout:
        """The layout of a ctypes structure as ctypes lays it out on this machine: the whole
        block, whose first member is the 40-byte header (and whose last, at size - 8, may be
        the trailer's 8 bytes), or with `payload` the payload alone, placed at offset 40 of a
        block rounded up to a multiple of 8."""
        if payload:
            size = HEADER_SIZE + ctypes.sizeof(structure) + 8
            size += -size % 8
            fields = _ctypes_members(structure, HEADER_SIZE)
        else:
            size = ctypes.sizeof(structure)
            fields = _ctypes_members(structure, 0)
            if not fields or fields[0].offset != 0 or fields[0].extent != HEADER_SIZE:
                raise LayoutError(f"{structure.__name__}: the first member is not the 40-byte "
                                  "header (pass payload=True for a payload structure)")
            fields = fields[1:]
            if fields and fields[-1].offset == size - 8 and fields[-1].extent == 8:
                fields = fields[:-1]
        obj = {"format": "kyvstruct-layout", "version": 1, "name": structure.__name__,
               "size": size, "abi": abi, "fields": [field.to_json() for field in fields]}
        if type is not None:
            obj["type"] = type
        return cls.from_json(obj)

    def to_json(self) -> dict[str, Any]:
        """The layout file's object."""
        obj: dict[str, Any] = {"format": "kyvstruct-layout", "version": 1, "name": self.name}
        if self.type is not None:
            obj["type"] = self.type
        obj.update(size=self.size, abi=self.abi, fields=[f.to_json() for f in self.fields])
        return obj

    def _check_block(self, data: memoryview) -> None:
        if len(data) < self.size:
            raise FieldError(f"the buffer holds {len(data)} bytes, the layout {self.name} is "
                             f"for size {self.size}")
        size, block_type = struct.unpack_from("<II", data)
        if size != self.size:
            raise FieldError(f"the block's size is {size}, the layout {self.name} is for size "
                             f"{self.size}")
        if self.type is not None and block_type != self.type:
            raise FieldError(f"the block's type is 0x{block_type:08X}, the layout {self.name} "
                             f"is for type 0x{self.type:08X}")

    def read(self, block: Any) -> dict[str, Any]:
        """Every named field of `block` (any buffer) as the values JSON's "fields" object."""
        data = memoryview(block).cast("B")
        self._check_block(data)
        view = _Block(data)
        return {str(field.name): _read(field, field.offset, field.count, view)
                for field in self.fields if field.kind != "padding"}

    def write(self, block: Any, values: _abc.Mapping[str, Any], *, seal: bool = False,
              update_time_stamp: bool = True) -> None:
        """Writes the fields `values` names into the writable buffer `block` after checking
        every value; nothing is written unless all are good, and bytes no field names keep
        their values. With `seal` the block is then closed (close_structure)."""
        data = memoryview(block).cast("B")
        if data.readonly:
            raise TypeError(f"block must be writable, such as a bytearray, not "
                            f"{type(block).__name__!r}")
        self._check_block(data)
        copy = bytearray(data[:self.size])
        _write_members(None, self.fields, 0, values, "", _Block(copy))
        data[:self.size] = copy
        if seal:
            from . import close_structure

            close_structure(block, update_time_stamp)
