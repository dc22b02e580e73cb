#!/usr/bin/env python3
"""kyvstruct-layout on what it must refuse, each refusal naming the field and the reason; on how a
structure is found and a header read (-I, -D, typedefs, the host's triple); and `kyvstruct layout`,
which runs it."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

PRELUDE_C = "#include <stdint.h>\n#include <stdbool.h>\n#include <stddef.h>\n"
PRELUDE_CXX = '#include <cstdint>\n#include "KyvStructureTools.h"\n'

# Header text, arguments after --header, and the text the refusal must hold.
REFUSALS = [
    ("c", "struct S { uint8_t a; int* p; };", ["--struct", "S", "--payload"],
     "S.p: a pointer (int *)"),
    ("c", "struct S { uint32_t n; uint8_t data[]; };", ["--struct", "S", "--payload"],
     "S.data: a flexible array member"),
    ("c", "struct S { long double x; };", ["--struct", "S", "--payload"], "S.x: a long double"),
    ("c", "struct S { __int128 x; };", ["--struct", "S", "--payload"],
     "S.x: a __int128 (Int128): a layout has no kind for it"),
    ("c++", "struct S { wchar_t w; };", ["--struct", "S", "--payload"], "S.w: a wchar_t"),
    ("c", "struct S { uint8_t a; union { uint8_t b; uint16_t c; }; };",
     ["--struct", "S", "--payload"], "S: an anonymous union: give it a member name"),
    ("c", "union S { uint8_t b; uint16_t c; };", ["--struct", "S", "--payload"], "S: a union"),
    ("c", "struct S { _Alignas(16) uint8_t a; };", ["--struct", "S", "--payload"],
     "S: aligned to 16 bytes"),
    ("c", "struct S { uint8_t big[0xFFFFFFF8]; };", ["--struct", "S", "--payload"],
     "above 4 GiB"),
    ("c", "struct S { uint8_t a; };", ["--struct", "Nope", "--payload"],
     "no definition of a structure named Nope"),
    ("c", "struct S { uint8_t a; } oops", ["--struct", "S", "--payload"],
     "the compiler reports errors for target"),
    ("c", "struct S { uint8_t a; };", ["--struct", "S", "--payload", "--type", "0"],
     "--type 0 is never valid"),
    ("c", "struct S { uint8_t a; };", ["--struct", "S", "--payload", "--target",
                                      "powerpc-linux-gnu"],
     "the target is big-endian"),
    ("c++", "struct S { std::uint32_t a; std::uint8_t trailer[8]; };", ["--struct", "S"],
     "S: the first member is not the library's KyvHeader"),
    # A KyvHeader of one's own is not the library's.
    ("c", "struct KyvHeader { uint64_t w[5]; }; struct S { struct KyvHeader h; uint8_t t[8]; };",
     ["--struct", "S", "--language", "c"], "S: the first member is not the library's KyvHeader"),
    ("c++", "struct S { KyvHeader h; std::uint32_t a; std::uint32_t b; std::uint8_t c; };",
     ["--struct", "S", "--target", "x86_64-linux-gnu"],
     "S.c: lies in the trailer's 8 bytes at offset 48"),
    ("c++", "struct S { KyvHeader h; std::uint8_t a; std::uint8_t t[10]; };",
     ["--struct", "S", "--target", "x86_64-linux-gnu"],
     "S.t: reaches into the trailer's 8 bytes at offset 48"),
    ("c++", "#pragma pack(1)\nstruct S { KyvHeader h; std::uint8_t a[13]; };", ["--struct", "S"],
     "S: its size 53 is no block's: a block is at least 48 bytes and a multiple of 8"),
    ("c++", "struct B { int x; }; struct S : B { int y; };", ["--struct", "S", "--payload"],
     "S: a class with base classes"),
    ("c++", "struct S { virtual ~S(); int x; };", ["--struct", "S", "--payload"],
     "S: a class with virtual functions"),
    ("c++", "struct S { int& r; };", ["--struct", "S", "--payload"], "S.r: a pointer (int &)"),
]

# The same refusals from a program's DWARF (built here by gcc -g), where the generator reads it.
DWARF_REFUSALS = [
    ("struct S { uint8_t a; int* p; };", "S.p: a pointer (int *)"),
    ("struct S { uint32_t n; uint8_t data[]; };", "S.data: a flexible array member"),
    ("struct S { long double x; };", "S.x: a long double"),
    ("struct S { uint8_t a; union { uint8_t b; uint16_t c; }; };", "S: an anonymous union"),
    ("union S { uint8_t b; uint16_t c; };", "S: a union"),
]

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def write(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as out:
        out.write(text)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--generator", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--manual", required=True)
    args = parser.parse_args()
    # The manual page names every option of --help.
    page = open(args.manual).read().replace("\\-", "-")
    help_text = run([args.generator, "--help"]).stdout
    for option in sorted(set(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", help_text))):
        token = re.compile(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])")
        if not any(line.startswith(".B") and token.search(line) for line in page.splitlines()):
            fail(f"the manual page does not describe {option}")
    work = tempfile.mkdtemp(prefix="kyv-layout-test.")
    try:
        for number, (language, text, arguments, expected) in enumerate(REFUSALS):
            prelude = PRELUDE_C if language == "c" else PRELUDE_CXX
            header = write(work, f"refused{number}.h", prelude + text + "\n")
            language_args = [] if "--language" in arguments else ["--language", language]
            result = run([args.generator, "--header", header, *language_args, *arguments])
            if result.returncode != 2 or result.stdout or expected not in result.stderr:
                fail(f"{text!r} {arguments}: exit {result.returncode}, stdout {result.stdout!r}, "
                     f"stderr {result.stderr.strip()!r}; wanted exit 2 and {expected!r}")
            elif not result.stderr.startswith("kyvstruct-layout: "):
                fail(f"{text!r}: the refusal does not name the program: {result.stderr!r}")
        dwarf = "--dwarf" in run([args.generator, "--help"]).stdout and shutil.which("gcc")
        if not dwarf:
            print("NOTE: the DWARF refusals are not run: no gcc, or a generator without libdw")
        for number, (text, expected) in enumerate(DWARF_REFUSALS if dwarf else []):
            source = write(work, f"dwarf{number}.c", PRELUDE_C + text +
                           f"\n{text.split()[0]} S used;\nint main(void) {{ return 0; }}\n")
            program = os.path.join(work, f"dwarf{number}")
            run(["gcc", "-g", "-o", program, source], check=True)
            result = run([args.generator, "--dwarf", program, "--struct", "S", "--payload"])
            if result.returncode != 2 or expected not in result.stderr:
                fail(f"--dwarf {text!r}: exit {result.returncode}, {result.stderr.strip()!r}; "
                     f"wanted {expected!r}")
        if dwarf:
            plain = write(work, "plain.c", "int main(void) { return 0; }\n")
            run(["gcc", "-o", os.path.join(work, "plain"), plain], check=True)
            result = run([args.generator, "--dwarf", os.path.join(work, "plain"), "--struct", "S"])
            if result.returncode != 2 or "no DWARF debug information" not in result.stderr:
                fail(f"--dwarf without -g: {result.returncode} {result.stderr.strip()!r}")
        missing = run([args.generator, "--header", os.path.join(work, "none.h"), "--struct", "S"])
        if missing.returncode != 2 or "cannot read the header" not in missing.stderr:
            fail(f"a missing header: {missing.returncode} {missing.stderr.strip()!r}")

        # -I and -D reach the compiler; a typedef names an anonymous structure; without --target
        # the layout is the host's and says which.
        include = os.path.join(work, "include")
        os.mkdir(include)
        write(include, "sizes.h", "#define NAME_LENGTH (BASE + 4)\n")
        header = write(work, "found.h", PRELUDE_C + '#include "sizes.h"\n'
                       "typedef struct { uint16_t id; char name[NAME_LENGTH]; } Found;\n")
        found = run([args.generator, "--header", header, "--struct", "Found", "--payload",
                     "--language", "c", "-I", include, "-D", "BASE=8", "--type", "0x10"])
        if found.returncode != 0:
            fail(f"-I/-D/typedef: {found.stderr.strip()}")
        else:
            layout = json.loads(found.stdout)
            name = [f for f in layout["fields"] if f.get("name") == "name"]
            if layout["type"] != 16 or layout["name"] != "Found" or not name \
                    or name[0]["length"] != 12 or layout["size"] != 64:
                fail(f"-I/-D/typedef: {found.stdout}")
            machine = os.uname().machine
            if not layout["abi"].startswith(machine):
                fail(f"the host's layout states the ABI {layout['abi']} on {machine}")

        # kyvstruct layout runs the generator with every argument, and says so when it is absent.
        direct = run([args.generator, "--header", header, "--struct", "Found", "--payload",
                      "--language", "c", "-I", include, "-D", "BASE=8", "--type", "0x10"])
        forwarded = run([args.tool, "layout", "--header", header, "--struct", "Found",
                         "--payload", "--language", "c", "-I", include, "-D", "BASE=8",
                         "--type", "0x10"])
        if forwarded.returncode != 0 or forwarded.stdout != direct.stdout:
            fail(f"kyvstruct layout: {forwarded.returncode} {forwarded.stderr.strip()!r}")
        version = run([args.tool, "layout", "--version"])
        if not version.stdout.startswith("kyvstruct-layout "):
            fail(f"kyvstruct layout --version: {version.stdout!r}")
        refused = run([args.tool, "layout", "--struct", "S", "--header",
                       os.path.join(work, "none.h")])
        if refused.returncode != 2 or "cannot read the header" not in refused.stderr:
            fail(f"kyvstruct layout's refusal: {refused.returncode} {refused.stderr!r}")
        alone = os.path.join(work, "alone")
        os.mkdir(alone)
        shutil.copy2(args.tool, alone)
        # The copy finds the library through the path ldd gives, not through its run path.
        linked = re.search(r"=> (\S*libKyvStructureTools\S*)", run(["ldd", args.tool]).stdout)
        environment = {"PATH": alone}
        if linked:
            environment["LD_LIBRARY_PATH"] = os.path.dirname(linked.group(1))
        absent = run([os.path.join(alone, os.path.basename(args.tool)), "layout", "--version"],
                     env=environment)
        wanted = ("kyvstruct: layout: kyvstruct-layout is not installed: the layout generator "
                  "comes in its own package, kyvstruct-layout (it is looked for beside kyvstruct "
                  "and on PATH)\n")
        if absent.returncode != 2 or absent.stderr != wanted:
            fail(f"without the generator: {absent.returncode} {absent.stderr!r}")
    finally:
        shutil.rmtree(work)
    print(f"{len(REFUSALS)} refusals from headers, {len(DWARF_REFUSALS)} from DWARF, and the "
          f"generator's options: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
