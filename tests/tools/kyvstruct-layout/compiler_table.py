#!/usr/bin/env python3
"""The compiler table: the structures of table.h and whole.h, compiled by a real compiler for one
target, against the layouts kyvstruct-layout writes for that target.

The producer, built by the compiler, prints where the compiler put every member (offsetof, sizeof,
the bits a bit-field takes), the structure's bytes filled with known values, and those values.
Each layout must give the same offsets and sizes, read the same values from the same bytes, cover
every byte with exactly one field or padding (union members and bit-fields sharing a unit
aside), have only zero bytes where it says padding, and pass the JSON Schema when python3-jsonschema
is there.

With --show, the block rows instead: the host's kyvstruct seals the producer's bytes into a block
(`create --payload`), `show --layout --json` must give the producer's values, and after `set` the
consumer (the producer built by the same compiler, in its "read" mode) must read the new values
from the block, which `check` must find valid. Skipped (exit 77) while the tool has no show command.
Exit 77 also when the row's compiler or emulator is absent.
"""
import argparse
import concurrent.futures
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys

SKIP = 77
HEADER = 40
TRAILER = 8

TABLE = ["Scalars", "Arrays", "Nested", "Unions", "Enums", "Bits", "Packed", "Pack2", "Tails"]

# Per row: the C and C++ compilers, how to run what they build, and the targets whose layouts
# must match it. Windows structures have MSVC's layout, which mingw-w64 follows (bit-fields
# included, its default -mms-bitfields), so the MSVC triples are checked against it too.
ROWS = {
    "gcc-x86_64": ("gcc", "g++", [], ["x86_64-linux-gnu"]),
    "gcc-i686": ("i686-linux-gnu-gcc", "i686-linux-gnu-g++", ["i386"], ["i686-linux-gnu"]),
    "gcc-aarch64": ("aarch64-linux-gnu-gcc", "aarch64-linux-gnu-g++", ["qemu-aarch64-static"],
                    ["aarch64-linux-gnu"]),
    "mingw-i686": ("i686-w64-mingw32-gcc", "i686-w64-mingw32-g++", ["wine"],
                   ["i686-w64-windows-gnu", "i686-pc-windows-msvc"]),
    "mingw-x86_64": ("x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-g++", ["wine64"],
                     ["x86_64-w64-windows-gnu", "x86_64-pc-windows-msvc"]),
}

# What the block rows set, per structure, and the values the consumer must then read.
SETS = {
    "Scalars": {"u8": 7, "i64": -5, "label": "hall", "ratio": 0.25, "flag": False},
    "Arrays": {"grid[1][2]": -9, "names[2]": "delta", "weights[1]": 8.5},
    "Nested": {"table[2].value": 42, "point.y": -1.5, "ay": 7},
    "Unions": {"many[1].i": -77, "tag": 9},
    "Enums": {"mode": "MODE_ECO", "level": "LEVEL_HIGH"},
    "Bits": {"c": -3, "g": 1099511627775, "f": False, "h": 511},
    "Packed": {"b": 1, "d": 0.125},
    "Pack2": {"pairs[1].value": -1, "d": 12},
    "Tails": {"items[1].flag": 0, "end": 200},
    "Whole": {"volume": 12, "gain": 2.0, "source": "kFile"},
}

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def element_size(field):
    kind = field["kind"]
    if kind in ("int", "uint", "enum"):
        return field["bits"] // 8
    if kind == "bool":
        return field.get("bits", 8) // 8
    if kind == "float":
        return 4
    if kind == "double":
        return 8
    if kind == "text":
        return field["length"]
    return field["size"]


def dimensions(field):
    count = field.get("count", [])
    return [count] if isinstance(count, int) else list(count)


def resolve(fields, path):
    """The field at `path` (a.b[1][2].c), its block offset and the size of what the path names."""
    field = None
    shift = 0
    for name, indexes in re.findall(r"([A-Za-z_]\w*)((?:\[\d+\])*)", path):
        if field is not None:
            fields = field["fields"]
        matches = [f for f in fields if f.get("name") == name]
        if len(matches) != 1:
            raise KeyError(f"{path}: no field {name}")
        field = matches[0]
        dims = dimensions(field)
        index = [int(i) for i in re.findall(r"\d+", indexes)]
        flat = 0
        for i, d in zip(index, dims):
            flat = flat * d + i
        remaining = dims[len(index):]
        for d in remaining:
            flat *= d
        shift += flat * element_size(field)
        size = element_size(field) * math.prod(remaining)
    return field, field["offset"] + shift, size


def decode(field, offset, raw, base):
    """The value of the scalar `field` at block offset `offset` of the bytes `raw` (which begin at
    block offset `base`)."""
    at = offset - base
    kind = field["kind"]
    if kind == "text":
        return raw[at:at + field["length"]].split(b"\0")[0].decode("latin-1")
    if kind == "float":
        return struct.unpack_from("<f", raw, at)[0]
    if kind == "double":
        return struct.unpack_from("<d", raw, at)[0]
    width = element_size(field)
    value = int.from_bytes(raw[at:at + width], "little")
    signed = kind == "int" or (kind == "enum" and field["signed"])
    bits = width * 8
    if "bit_width" in field:
        value = value >> field["bit_offset"] & ((1 << field["bit_width"]) - 1)
        bits = field["bit_width"]
    if signed and value >> (bits - 1):
        value -= 1 << bits
    return value


def check_cover(fields, begin, end, is_union, where, problems):
    """Every byte of [begin, end) taken by exactly one field or padding: members of a union start at
    its offset, bit-fields of one unit share it."""
    spans = []
    for field in fields:
        size = element_size(field) * math.prod(dimensions(field))
        span = (field["offset"], field["offset"] + size)
        if field["kind"] in ("struct", "union"):
            check_cover(field["fields"], field["offset"], field["offset"] + field["size"],
                        field["kind"] == "union", f"{where}.{field['name']}", problems)
        if is_union:
            if field["kind"] != "padding" and span[0] != begin:
                problems.append(f"{where}.{field['name']} does not start at its union's offset")
            if span[1] > end:
                problems.append(f"{where}.{field.get('name')} ends beyond its union")
            continue
        if "bit_width" in field and spans and spans[-1] == span:
            continue  # another bit-field of the same unit
        spans.append(span)
    if is_union:
        return
    at = begin
    for span in spans:
        if span[0] != at:
            problems.append(f"{where}: bytes {at}..{span[0]} are "
                            + ("not covered" if span[0] > at else "covered twice"))
        at = max(at, span[1])
    if at != end:
        problems.append(f"{where}: ends at {at}, not at {end}")


def spans(fields, shift, padding, data):
    """The bytes of every padding entry and of every other leaf field, arrays of structures and
    unions expanded."""
    for field in fields:
        size = element_size(field)
        for k in range(math.prod(dimensions(field))):
            at = field["offset"] + shift + k * size
            if field["kind"] in ("struct", "union"):
                spans(field["fields"], shift + k * size, padding, data)
            else:
                (padding if field["kind"] == "padding" else data).append((at, at + size))


def parse_producer(text):
    facts = {}
    for line in text.splitlines():
        tag, name, rest = line.split(" ", 2)
        entry = facts.setdefault(name, {"M": [], "F": [], "V": []})
        if tag == "S":
            entry["size"], entry["align"] = (int(x) for x in rest.split())
        elif tag == "B":
            entry["bytes"] = bytes.fromhex(rest.strip())
        elif tag == "M":
            path, offset, size = rest.split()
            entry["M"].append((path, int(offset), int(size)))
        elif tag == "F":
            path, position, width = rest.split()
            entry["F"].append((path, int(position), int(width)))
        elif tag == "V":
            path, value = rest.split(" ", 1)
            entry["V"].append((path, value))
    return facts


def parse_value(text):
    if text.startswith('"'):
        return text[1:-1]
    if re.fullmatch(r"-?\d+", text):
        return int(text)
    return float(text)


def same_value(expected, actual, kind=None):
    """Equal values; a float field's values compare as the 32-bit floats they are, since the tool
    prints a float's shortest text and a C program its double's."""
    if kind == "float":
        expected, actual = (struct.unpack("<f", struct.pack("<f", float(v)))[0]
                            for v in (expected, actual))
    if isinstance(expected, float) or isinstance(actual, float):
        return float(expected) == float(actual) or (math.isnan(float(expected))
                                                    and math.isnan(float(actual)))
    return expected == actual


def compare(name, facts, layout, payload, where):
    base = HEADER if payload else 0
    size = facts["size"]
    want_size = HEADER + (size + 7) // 8 * 8 + TRAILER if payload else size
    if layout["size"] != want_size:
        fail(f"{where}: size {layout['size']}, the compiler's {size} makes {want_size}")
    fields = layout["fields"]
    for path, offset, member_size in facts["M"]:
        try:
            _, at, length = resolve(fields, path)
        except KeyError as error:
            fail(f"{where}: {error}")
            continue
        if (at, length) != (base + offset, member_size):
            fail(f"{where}: {path} at {at} size {length}; the compiler: at {base + offset} "
                 f"size {member_size}")
    for path, position, width in facts["F"]:
        field, at, _ = resolve(fields, path)
        got = (at * 8 + field.get("bit_offset", 0), field.get("bit_width"))
        if got != (base * 8 + position, width):
            fail(f"{where}: bit-field {path} at bit {got[0]} width {got[1]}; the compiler: bit "
                 f"{base * 8 + position} width {width}")
    raw = facts["bytes"]
    for path, text in facts["V"]:
        field, at, _ = resolve(fields, path)
        value = decode(field, at, raw, base)
        if not same_value(parse_value(text), value):
            fail(f"{where}: {path} reads {value!r} from the compiler's bytes, which hold {text}")
    problems = []
    check_cover(fields, HEADER, layout["size"] - TRAILER, False, name, problems)
    for problem in problems:
        fail(f"{where}: {problem}")
    # Padding the producer left zero; inside a union another member's bytes may lie over it.
    padding, data = [], []
    spans(fields, 0, padding, data)
    named = {i for begin, end in data for i in range(begin, end)}
    for begin, end in padding:
        held = [i for i in range(begin, end) if i not in named and i - base < len(raw) and raw[i - base]]
        if held:
            fail(f"{where}: the padding at {begin} holds data at {held}")


def emulator(runner, args):
    """The command prefix that runs a program the row's compiler built, or None if absent. A static
    32-bit x86 program runs on an x86-64 kernel as it is (else under qemu-i386-static)."""
    if not runner or runner[0] == "i386":
        return []
    what = runner[0]
    if what in ("wine", "wine64"):
        return [args.wine_run if what == "wine" else args.wine64_run] if shutil.which("wine") else None
    return [what] if shutil.which(what) else None


def run_program(environment, program, arguments, **options):
    """Runs what the row's compiler built. wine now and then fails a program's start on a busy
    machine: a program that fails under it runs once more, saying so."""
    result = run_once(environment, program, arguments, **options)
    if result.returncode != 0 and environment and "wine" in os.path.basename(environment[0]):
        print(f"NOTE: {program} {' '.join(arguments)} exited with {result.returncode} under wine "
              f"({result.stderr.strip()[-300:]}); once more")
        result = run_once(environment, program, arguments, **options)
    return result


def run_once(environment, program, arguments, **options):
    try:
        return subprocess.run(environment + [program] + arguments, capture_output=True, text=True,
                              **options)
    except OSError:
        if environment or not shutil.which("qemu-i386-static"):
            raise
        environment.append("qemu-i386-static")
        return subprocess.run(environment + [program] + arguments, capture_output=True, text=True,
                              **options)


def show_rows(programs, facts_of, layouts, args, row, work, environment):
    tool = args.tool
    for name, layout_path in layouts:
        layout = json.load(open(layout_path))
        facts = facts_of[name]
        where = f"{row} {layout['abi']} {name}"
        whole = name == "Whole"
        raw = facts["bytes"][HEADER:layout["size"] - TRAILER] if whole else facts["bytes"]
        payload = os.path.join(work, f"{name}.payload")
        block = os.path.join(work, f"{name}-{layout['abi']}.blk")
        open(payload, "wb").write(raw)
        if os.path.exists(block):
            os.remove(block)
        made = run([tool, "create", "--type", str(layout["type"]), "--size", str(layout["size"]),
                    "--payload", payload, block])
        if made.returncode != 0:
            fail(f"{where}: create: {made.stderr.strip()}")
            continue
        shown = run([tool, "show", "--layout", layout_path, "--json", block])
        if shown.returncode != 0:
            fail(f"{where}: show: {shown.stderr.strip()}")
            continue
        values = json.loads(shown.stdout)["fields"]
        expected = {path: parse_value(text) for path, text in facts["V"]}
        for path, value in expected.items():
            got = values
            for key in re.findall(r"[A-Za-z_]\w*|\d+", path):
                got = got[int(key)] if key.isdigit() else got[key]
            field, _, _ = resolve(layout["fields"], path)
            if field["kind"] == "enum" and isinstance(got, str):
                got = field["values"][got]
            if field["kind"] == "bool" and isinstance(got, bool):
                got = int(got)
            if not same_value(value, got, field["kind"]):
                fail(f"{where}: show gives {path} = {got!r}, the producer wrote {value!r}")
        changes = SETS[name]
        assignments = [f"{path}={'true' if v is True else 'false' if v is False else v}"
                       for path, v in changes.items()]
        changed = run([tool, "set", "--layout", layout_path, block, *assignments])
        if changed.returncode != 0:
            fail(f"{where}: set {' '.join(assignments)}: {changed.stderr.strip()}")
            continue
        if run([tool, "check", block]).returncode != 0:
            fail(f"{where}: the block is not valid after set")
        program = programs["whole" if whole else "table"]
        read = run_program(environment, program, ["read", name, os.path.basename(block)],
                           cwd=work)
        if read.returncode != 0:
            fail(f"{where}: the consumer cannot read the block (exit {read.returncode}): "
                 f"{read.stderr.strip()}")
            continue
        for path, text in parse_producer(read.stdout)[name]["V"]:
            want = expected[path]
            field, _, _ = resolve(layout["fields"], path)
            if path in changes:
                want = changes[path]
                if field["kind"] == "enum":
                    want = field["values"][want]
                if isinstance(want, bool):
                    want = int(want)
            if not same_value(want, parse_value(text), field["kind"]):
                fail(f"{where}: after set the consumer reads {path} = {text}, not {want!r}")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--row", required=True, choices=sorted(ROWS))
    parser.add_argument("--generator", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--source", required=True, help="this test's directory")
    parser.add_argument("--include", required=True, help="the project's public headers")
    parser.add_argument("--schema", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--wine64-run", required=True)
    parser.add_argument("--show", action="store_true")
    args = parser.parse_args()
    cc, cxx, runner, triples = ROWS[args.row]
    work = os.path.join(args.work, args.row + ("-blocks" if args.show else ""))
    os.makedirs(work, exist_ok=True)
    if args.show and not re.search(r"^\s+show\b", run([args.tool, "--help"]).stdout, re.M):
        print("SKIPPED: the tool has no show command yet; the block rows run once it has one")
        return SKIP
    for compiler in (cc, cxx):
        if not shutil.which(compiler):
            print(f"SKIPPED: {compiler} is not installed")
            return SKIP

    # Compile the producers while the layouts are generated.
    exe = ".exe" if "mingw" in cc else ""
    programs = {"table": os.path.join(work, "producer" + exe),
                "whole": os.path.join(work, "producer_whole" + exe)}
    builds = [
        subprocess.Popen([cc, "-std=c11", "-O1", "-g", "-static", "-w", "-o", programs["table"],
                          os.path.join(args.source, "producer.c")],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True),
        subprocess.Popen([cxx, "-std=c++17", "-O1", "-g", "-static", "-w", "-I", args.include,
                          "-o", programs["whole"], os.path.join(args.source, "producer_whole.cc")],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True),
    ]
    jobs = []
    for triple in triples:
        os.makedirs(os.path.join(work, triple), exist_ok=True)
        for number, name in enumerate(TABLE + ["Whole"]):
            out = os.path.join(work, triple, name + ".json")
            command = [args.generator, "--target", triple, "--type", str(0x1000 + number),
                       "-o", out]
            if name == "Whole":
                command += ["--header", os.path.join(args.source, "whole.h"),
                            "--struct", "settings::Whole"]
            else:
                command += ["--header", os.path.join(args.source, "table.h"), "--struct", name,
                            "--payload", "--language", "c"]
            jobs.append((triple, name, out, command))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda job: run(job[3]), jobs))
    for build in builds:
        output = build.communicate()[0]
        if build.returncode != 0:
            print(output)
            print(f"FAIL: {build.args[0]} could not build {build.args[-1]}")
            return 1
    layouts = {}
    for (triple, name, out, command), result in zip(jobs, results):
        if result.returncode != 0:
            fail(f"{triple} {name}: kyvstruct-layout: {result.stderr.strip()}")
        else:
            layouts[(triple, name)] = out

    environment = emulator(runner, args)
    if environment is None:
        print(f"SKIPPED: nothing here runs what {cc} builds ({runner[0]} is not installed)")
        return SKIP
    facts_of = {}
    for program in programs.values():
        produced = run_program(environment, program, [], cwd=work)
        if produced.returncode != 0:
            print(produced.stderr)
            print(f"FAIL: {program} exited with {produced.returncode}")
            return 1
        facts_of.update(parse_producer(produced.stdout.replace("\r\n", "\n")))

    dwarf = False
    if args.show:
        status = show_rows(programs, facts_of,
                           [(name, path) for (_, name), path in sorted(layouts.items())],
                           args, args.row, work, environment)
        if status == SKIP:
            return SKIP
    else:
        try:
            import jsonschema
            validator = jsonschema.Draft202012Validator(json.load(open(args.schema)))
        except ImportError:
            validator = None
            print("NOTE: python3-jsonschema is absent: the layouts are not checked against the "
                  "schema")
        for (triple, name), path in sorted(layouts.items()):
            layout = json.load(open(path))
            if layout["abi"] != triple:
                fail(f"{triple} {name}: the layout states the ABI {layout['abi']}")
            compare(name, facts_of[name], layout, name != "Whole", f"{args.row} {triple} {name}")
            if validator is not None:
                for error in validator.iter_errors(layout):
                    fail(f"{triple} {name}: the schema refuses it at "
                         f"{'/'.join(str(p) for p in error.absolute_path)}: {error.message}")
        # The same layouts from the producers' DWARF, where the generator reads it (ELF only).
        dwarf = "--dwarf" in run([args.generator, "--help"]).stdout and not exe
        if not dwarf:
            print("NOTE: no DWARF layouts here (a Windows program, or a generator without libdw)")
        for (triple, name), path in sorted(layouts.items()) if dwarf else []:
            command = [args.generator, "--dwarf", programs["whole" if name == "Whole" else "table"],
                       "--type", str(json.load(open(path)).get("type"))]
            command += ["--struct", "settings::Whole"] if name == "Whole" else ["--struct", name,
                                                                                "--payload"]
            result = run(command)
            if result.returncode != 0:
                fail(f"{triple} {name}: kyvstruct-layout --dwarf: {result.stderr.strip()}")
            elif json.loads(result.stdout) != json.load(open(path)):
                fail(f"{triple} {name}: the layout from DWARF differs from the header's:\n"
                     f"{result.stdout}")
    checked = len(layouts)
    from_dwarf = "" if args.show or not dwarf else f", and {checked} from DWARF"
    print(f"{args.row}: {checked} layouts of {len(triples)} target(s) against {cc}/{cxx}"
          f"{from_dwarf}: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
