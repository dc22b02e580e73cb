#!/usr/bin/env python3
"""docs/layout.schema.json: a valid draft 2020-12 schema that takes a layout using every kind and
refuses a table of bad ones, each for the rule it breaks. The layouts kyvstruct-layout writes are
checked against it by the compiler table. Skipped (77) without python3-jsonschema."""
import copy
import json
import sys

try:
    import jsonschema
except ImportError:
    print("SKIPPED: python3-jsonschema is not installed")
    sys.exit(77)

GOOD = {
    "format": "kyvstruct-layout", "version": 1, "name": "Settings", "type": 4097, "size": 136,
    "abi": "i686-pc-windows-msvc", "comment": "every kind",
    "fields": [
        {"name": "volume", "offset": 40, "kind": "uint", "bits": 8},
        {"name": None, "offset": 41, "kind": "padding", "size": 3},
        {"name": "gain", "offset": 44, "kind": "int", "bits": 32, "count": 4},
        {"name": "grid", "offset": 60, "kind": "int", "bits": 16, "count": [2, 3]},
        {"name": "on", "offset": 72, "kind": "bool"},
        {"offset": 73, "kind": "padding", "size": 3},
        {"name": "ratio", "offset": 76, "kind": "float"},
        {"name": "scale", "offset": 80, "kind": "double"},
        {"name": "label", "offset": 88, "kind": "text", "length": 16},
        {"name": "mode", "offset": 104, "kind": "enum", "bits": 32, "signed": False,
         "values": {"off": 0, "eco": 1, "full": 2}},
        {"name": "limits", "offset": 108, "kind": "struct", "size": 4, "count": 1, "fields": [
            {"name": "min", "offset": 108, "kind": "int", "bits": 16},
            {"name": "max", "offset": 110, "kind": "int", "bits": 16}]},
        {"name": "u", "offset": 112, "kind": "union", "size": 8, "fields": [
            {"name": "i", "offset": 112, "kind": "int", "bits": 64},
            {"name": "d", "offset": 112, "kind": "double"}]},
        {"name": "flags", "offset": 120, "kind": "uint", "bits": 32, "bit_offset": 0,
         "bit_width": 3},
        {"name": "on2", "offset": 120, "kind": "bool", "bits": 32, "bit_offset": 3,
         "bit_width": 1},
        {"name": "level", "offset": 124, "kind": "enum", "bits": 8, "signed": True,
         "values": {"low": -2}, "bit_offset": 4, "bit_width": 4},
        {"name": None, "offset": 125, "kind": "padding", "size": 3},
    ],
}


def edit(path, value):
    """GOOD with the key at `path` set to `value` (None: removed)."""
    layout = copy.deepcopy(GOOD)
    target = layout
    for key in path[:-1]:
        target = target[key]
    if value is None:
        del target[path[-1]]
    else:
        target[path[-1]] = value
    return layout


BAD = [
    ("an unknown top-level key", edit(["extra"], 1)),
    ("no fields", edit(["fields"], None)),
    ("no abi", edit(["abi"], None)),
    ("another format", edit(["format"], "kyvstruct")),
    ("version 2", edit(["version"], 2)),
    ("a size below 48", edit(["size"], 40)),
    ("a size not a multiple of 8", edit(["size"], 140)),
    ("a type above 32 bits", edit(["type"], 1 << 32)),
    ("an offset inside the header", edit(["fields", 0, "offset"], 39)),
    ("an unknown kind", edit(["fields", 0, "kind"], "char")),
    ("bits 12", edit(["fields", 0, "bits"], 12)),
    ("an integer without bits", edit(["fields", 0, "bits"], None)),
    ("an unknown field key", edit(["fields", 0, "width"], 8)),
    ("a count of 0", edit(["fields", 2, "count"], 0)),
    ("a dimension of 0", edit(["fields", 3, "count"], [2, 0])),
    ("text without a length", edit(["fields", 8, "length"], None)),
    ("bits on a float", edit(["fields", 6, "bits"], 32)),
    ("an enumeration without values", edit(["fields", 9, "values"], None)),
    ("an enumeration value that is no integer", edit(["fields", 9, "values", "eco"], "1")),
    ("a struct without size", edit(["fields", 10, "size"], None)),
    ("a nested field of an unknown kind", edit(["fields", 10, "fields", 0, "kind"], "short")),
    ("a name that is no identifier", edit(["fields", 0, "name"], "a.b")),
    ("a named padding", edit(["fields", 1, "name"], "gap")),
    ("a bit offset without a width", edit(["fields", 12, "bit_width"], None)),
    ("a bit offset beyond an 8-bit unit", edit(["fields", 14, "bit_offset"], 8)),
    ("a bool bit-field without its unit", edit(["fields", 13, "bits"], None)),
]


def main():
    schema = json.load(open(sys.argv[1]))
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = 0
    errors = list(validator.iter_errors(GOOD))
    if errors:
        failures += 1
        print(f"FAIL: the layout of every kind is refused: {errors[0].message}")
    for reason, layout in BAD:
        if validator.is_valid(layout):
            failures += 1
            print(f"FAIL: the schema takes a layout with {reason}")
    print(f"schema: 1 good layout, {len(BAD)} bad ones: {failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
