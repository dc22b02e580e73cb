#!/usr/bin/env python3
"""Turns a JSON run of kyv_benchmarks into the table of ratios the library's speed is held to.

Usage: bench/ratios.py RUN.json [RUN.json ...] [--check] [--throughput]

Every ratio compares benchmarks of the same runs, so the machine's speed cancels out. With
repetitions the medians are used; with several runs, the median of their times. --check exits
with 1 when a target is missed; --throughput adds a table of every benchmark's throughput. A run
of the Windows DLL's kyv_wine_benchmarks gets its own table, against zlib1.dll's crc32. Besides
the operations, every kernel of the CRC engine (each forced) against the raw baseline, and
CopyStructure at every distance (in both runs). Where the run has ISA-L's crc32_gzip_refl and the
carry-less multiplier's issue rate (MultiplierBound512, else MultiplierBound256), a table against
ISA-L and against the nearer of that bound and the memory's (the faster of the AVX2 and AVX-512
reads). Copies to close neighbours, and every operation on a block right after an unreadable
page against the same block elsewhere.
"""

import argparse
import json
import sys

SIZES = [48, 256, 512, 1 << 10, 2 << 10, 4 << 10, 64 << 10, 1 << 20, 16 << 20, 256 << 20]
DISTANCES = [0, 16, 48, 2048]
TO_NANOSECONDS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def size_label(size):
    if size >= 1 << 20:
        return f"{size >> 20} MiB"
    if size >= 1 << 10:
        return f"{size >> 10} KiB"
    return f"{size} B"


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def load_times(path):
    """Nanoseconds per iteration by benchmark name, the median when there are repetitions."""
    with open(path, encoding="utf-8") as file:
        run = json.load(file)
    iterations, medians = {}, {}
    rates = {}
    for entry in run["benchmarks"]:
        if entry.get("error_occurred"):
            sys.exit(f"{entry['name']}: {entry.get('error_message', 'failed')}")
        name = entry.get("run_name", entry["name"])
        nanoseconds = entry["real_time"] * TO_NANOSECONDS[entry.get("time_unit", "ns")]
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                medians[name] = nanoseconds
                if "bytes_per_second" in entry:
                    rates[name] = entry["bytes_per_second"]
        else:
            iterations.setdefault(name, []).append(nanoseconds)
            if "bytes_per_second" in entry:
                rates.setdefault(name, entry["bytes_per_second"])
    times = {name: median(values) for name, values in iterations.items()}
    times.update(medians)
    # A benchmark without a size (the multiplier's loops) keeps its bytes per iteration, so that
    # its time converts to a throughput.
    for name, rate in rates.items():
        if "/" not in name and name in times:
            times[f"{name}:bytes"] = rate * times[name] * 1e-9
    return run.get("context", {}), times


class Table:
    def __init__(self):
        self.missed = []

    def cell(self, value, at_least=None, at_most=None, what=""):
        """A ratio, with its target when one applies; missed targets are marked and recorded."""
        if value is None:
            return "n/a"
        if at_least is None and at_most is None:
            return f"{value:.3f}"
        met = value >= at_least if at_least is not None else value <= at_most
        target = f"≥ {at_least:.2f}" if at_least is not None else f"≤ {at_most:.2f}"
        if not met:
            self.missed.append(f"{what}: {value:.3f}, target {target}")
        return f"{value:.3f} ({target}{'' if met else ', MISSED'})"


def ratio_table(times):
    """The Linux run's table: against raw libdeflate_crc32 (zlib's crc32 when it is missing)."""
    table = Table()

    def time(name, size=None):
        return times.get(name if size is None else f"{name}/{size}")

    raw_crc = "LibdeflateCrc32" if any(k.startswith("LibdeflateCrc32/") for k in times) else "ZlibCrc32"
    lines = [
        f"| Block | IsStructureValid ÷ {raw_crc} | CloseStructure(false) ÷ {raw_crc} "
        "| IsStructureValid ÷ zlib crc32 | IsStructureValid ÷ AVX2 read "
        "| CopyStructure ÷ (IsStructureValid + memcpy), worst distance "
        f"| OpenStructure + CloseStructure(true) ÷ (memset + {raw_crc} + clock) |",
        "|---|---|---|---|---|---|---|",
    ]
    clock = time("ClockReading")
    for size in SIZES:
        label = size_label(size)
        raw, zlib = time(raw_crc, size), time("ZlibCrc32", size)
        valid, keep = time("IsStructureValid", size), time("CloseStructureKeepingTime", size)
        # Throughput over libdeflate's: 1.8 from 4 KiB to 1 MiB, 1.5 at 256 B, and at 48 B at most
        # 0.75 of its time, i.e. 1/0.75 of its throughput.
        if 4 << 10 <= size <= 1 << 20:
            floor = 1.8
        else:
            floor = {256: 1.5, 48: 1 / 0.75}.get(size)
        keep_floor = 1.8 if 4 << 10 <= size <= 1 << 20 else None
        read_floor = 0.85 if size == 256 << 20 else None
        copies = [time("CopyStructure", f"{size}/{distance}") for distance in DISTANCES]
        memcpy = time("Memcpy", size)
        copy = None if valid is None or memcpy is None or None in copies else max(copies) / (valid + memcpy)
        cells = [
            table.cell(speedup(raw, valid), floor, None, f"IsStructureValid/{label} vs {raw_crc}"),
            table.cell(speedup(raw, keep), keep_floor, None, f"CloseStructure(false)/{label} vs {raw_crc}"),
            table.cell(speedup(zlib, valid)),
            table.cell(speedup(time("ReadAvx2", size), valid), read_floor, None,
                       f"IsStructureValid/{label} vs AVX2 read"),
            table.cell(copy, None, 1.15, f"CopyStructure/{label}"),
            table.cell(fraction(time("OpenAndCloseStructure", size), time("Memset", size),
                                raw, clock),
                       None, 1.3 if size == 4 << 10 else None, f"OpenStructure+CloseStructure(true)/{label}"),
        ]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return lines, table.missed


def bound_table(times):
    """IsStructureValid and CloseStructure(false) against ISA-L, the multiplier's and the memory's bound."""
    table = Table()
    multiplier = next((m for m in ("MultiplierBound512", "MultiplierBound256") if m in times), None)
    if "IsalCrc32/4096" not in times and multiplier is None:
        return [], []

    def bound_time(size):
        """The time of `size` bytes at the multiplier's bound."""
        if multiplier is None:
            return None
        return times[multiplier] * size / times[f"{multiplier}:bytes"]

    lines = [
        "| Block | IsStructureValid ÷ ISA-L | CloseStructure(false) ÷ ISA-L of the sealed bytes "
        "| IsStructureValid ÷ min(multiplier's bound, faster read) "
        "| CloseStructure(false) ÷ min(multiplier's bound, faster read) "
        "| IsStructureValid ÷ faster read | IsStructureValid time ÷ one libdeflate_crc32 call "
        "| IsStructureValid GB/s | ISA-L GB/s |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for size in SIZES:
        label = size_label(size)
        valid, keep = times.get(f"IsStructureValid/{size}"), times.get(f"CloseStructureKeepingTime/{size}")
        isal = times.get(f"IsalCrc32/{size}")
        if valid is None:
            continue
        reads = [times.get(f"{read}/{size}") for read in ("ReadAvx2", "ReadAvx512")]
        reads = [r for r in reads if r is not None]
        # Validation: at 48 B at most 0.75 of one ISA-L call's time, 1.1 from 256 B to 2 KiB, 1.0
        # everywhere else; sealing at least ISA-L's CRC over the same bytes from 48 B up; from
        # 4 KiB on 0.95 of the nearer bound, the multiplier's or one core's read.
        if size == 48:
            isal_floor = 1 / 0.75
        elif 256 <= size <= 2 << 10:
            isal_floor = 1.1
        else:
            isal_floor = 1.0
        sealed_isal = times.get(f"IsalCrc32OfSealedBytes/{size}", isal)
        bound_floor = 0.95 if size >= 4 << 10 else None
        bound = bound_time(size)
        if bound is not None and reads:
            bound = max(bound, min(reads))
        cells = [
            table.cell(speedup(isal, valid), isal_floor, None, f"IsStructureValid/{label} vs ISA-L"),
            table.cell(speedup(sealed_isal, keep), 1.0 if keep is not None else None, None,
                       f"CloseStructure(false)/{label} vs ISA-L"),
            table.cell(speedup(bound, valid), bound_floor, None,
                       f"IsStructureValid/{label} vs the nearer bound"),
            table.cell(speedup(bound, keep), bound_floor, None,
                       f"CloseStructure(false)/{label} vs the nearer bound"),
            table.cell(speedup(min(reads), valid) if reads else None,
                       0.9 if size == 256 << 20 else None, None, f"IsStructureValid/{label} vs faster read"),
            table.cell(fraction(valid, times.get(f"LibdeflateCrc32/{size}")),
                       None, 0.75 if size == 48 else None, f"IsStructureValid/{label} vs libdeflate call"),
            f"{size / valid:.2f}",
            "n/a" if isal is None else f"{size / isal:.2f}",
        ]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    if multiplier is not None:
        lines.append("")
        lines.append(f"Multiplier's bound ({multiplier}): "
                     f"{times[f'{multiplier}:bytes'] / times[multiplier]:.2f} GB/s of folding.")
    return lines, table.missed


def speedup(baseline, measured):
    """Throughput of `measured` over that of `baseline`, i.e. the inverse ratio of times."""
    return None if baseline is None or measured is None else baseline / measured


def fraction(measured, *parts):
    return None if measured is None or None in parts else measured / sum(parts)


def kernel_names(times):
    present = {name.split("/")[1] for name in times if name.startswith("Kernel/")}
    known = [k for k in ("portable", "pclmul-128", "vpclmul-256", "vpclmul-512") if k in present]
    return known + sorted(present - set(known))


def kernel_table(times, baseline):
    """Every kernel, forced, against the raw baseline CRC."""
    lines = ["| Block | " + " | ".join(f"{k} ÷ {baseline}" for k in kernel_names(times)) + " |",
             "|---|" + "---|" * len(kernel_names(times))]
    for size in SIZES:
        base = times.get(f"{baseline}/{size}")
        cells = [Table().cell(speedup(base, times.get(f"Kernel/{k}/{size}"))) for k in kernel_names(times)]
        if any(cell != "n/a" for cell in cells):
            lines.append(f"| {size_label(size)} | " + " | ".join(cells) + " |")
    return lines


def copy_table(times):
    """CopyStructure at every distance modulo 4 KiB over IsStructureValid + memcpy (at 2 KiB)."""
    table = Table()
    lines = ["| Block | " + " | ".join(f"distance {d}" for d in DISTANCES) + " |",
             "|---|" + "---|" * len(DISTANCES)]
    for size in SIZES:
        label = size_label(size)
        valid, memcpy = times.get(f"IsStructureValid/{size}"), times.get(f"Memcpy/{size}")
        ceiling = 1.15
        cells = [table.cell(fraction(times.get(f"CopyStructure/{size}/{d}"), valid, memcpy)
                            if valid is not None and memcpy is not None else None,
                            None, ceiling,
                            f"CopyStructure/{label} at distance {d}") for d in DISTANCES]
        if any(cell != "n/a" for cell in cells):
            lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return lines, table.missed


NEIGHBOURS = [(48, -56), (48, -48), (48, 48), (48, 56), (48, 4112), (48, -4112),
              (256, -264), (256, 256), (256, 264), (256, 4112)]


def neighbour_table(times):
    """CopyStructure to a close neighbour of the source over IsStructureValid + memcpy."""
    table = Table()
    lines = ["| Block | Destination minus source | CopyStructure ÷ (IsStructureValid + memcpy) |",
             "|---|---|---|"]
    for size, distance in NEIGHBOURS:
        copy = times.get(f"CopyStructureToNeighbour/{size}/{distance}")
        if copy is None:
            continue
        value = fraction(copy, times.get(f"IsStructureValid/{size}"), times.get(f"Memcpy/{size}"))
        lines.append(f"| {size_label(size)} | {distance} | "
                     + table.cell(value, None, 1.15, f"CopyStructure/{size_label(size)} to {distance}") + " |")
    return (lines, table.missed) if len(lines) > 2 else ([], [])


def page_edge_table(times):
    """Each operation on a block right after an unreadable page over the same block elsewhere."""
    table = Table()
    pairs = [("IsStructureValidAtPageEdge", "IsStructureValid", ""),
             ("CloseStructureAtPageEdge", "CloseStructureKeepingTime", ""),
             ("CopyStructureAtPageEdge", "CopyStructure", "/0")]
    lines = ["| Block | IsStructureValid | CloseStructure(false) | CopyStructure |", "|---|---|---|---|"]
    for size in SIZES:
        label = size_label(size)
        cells = [table.cell(fraction(times.get(f"{edge}/{size}"), times.get(f"{plain}/{size}{suffix}"))
                            if times.get(f"{edge}/{size}") is not None else None,
                            None, 1.2, f"{edge}/{label}") for edge, plain, suffix in pairs]
        if any(cell != "n/a" for cell in cells):
            lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return (lines, table.missed) if len(lines) > 2 else ([], [])


def wine_table(times):
    """The Windows DLL's run: against zlib1.dll's crc32."""
    table = Table()
    lines = ["| Block | IsStructureValid ÷ zlib crc32 | CloseStructure(false) ÷ zlib crc32 "
             "| IsStructureValid GB/s | zlib crc32 GB/s |", "|---|---|---|---|---|"]
    for size in SIZES:
        zlib, valid = times.get(f"ZlibCrc32/{size}"), times.get(f"IsStructureValid/{size}")
        if zlib is None:
            continue
        label = size_label(size)
        floor = {64 << 10: 10.0, 1 << 20: 5.0}.get(size)
        lines.append(f"| {label} | "
                     + table.cell(speedup(zlib, valid), floor, None, f"IsStructureValid/{label} vs zlib1.dll") + " | "
                     + table.cell(speedup(zlib, times.get(f"CloseStructureKeepingTime/{size}")), floor, None,
                                  f"CloseStructure(false)/{label} vs zlib1.dll") + " | "
                     + f"{size / valid:.2f} | {size / zlib:.2f} |")
    return lines, table.missed


def throughput_table(times):
    """Every benchmark's throughput by block size; CopyStructure one row for each distance."""
    rows = {}
    for name in times:
        parts = name.split("/")
        if parts[0] == "CopyStructure" and len(parts) == 3:
            rows.setdefault(f"CopyStructure at distance {parts[2]}", {})[int(parts[1])] = name
        elif len(parts) >= 2 and parts[-1].isdigit():
            rows.setdefault("/".join(parts[:-1]), {})[int(parts[-1])] = name
    lines = ["| Benchmark | " + " | ".join(size_label(s) for s in SIZES) + " |",
             "|---|" + "---|" * len(SIZES)]
    for row in sorted(rows):
        cells = []
        for size in SIZES:
            name = rows[row].get(size)
            cells.append("n/a" if name is None else f"{size / times[name]:.2f}")
        lines.append(f"| {row} | " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("Throughput in GB/s (10^9 bytes per second).")
    if "ClockReading" in times:
        lines.append(f"One clock reading: {times['ClockReading']:.1f} ns.")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("runs", nargs="+", metavar="run",
                        help="JSON output of kyv_benchmarks (--benchmark_format=json)")
    parser.add_argument("--check", action="store_true", help="exit with 1 when a target is missed")
    parser.add_argument("--throughput", action="store_true", help="also print every throughput")
    arguments = parser.parse_args()

    runs = [load_times(path) for path in arguments.runs]
    context = runs[0][0]
    names = set.intersection(*(set(times) for _, times in runs))
    times = {name: median([run_times[name] for _, run_times in runs]) for name in names}
    wine = context.get("executable", "").endswith("kyv_wine_benchmarks")
    if wine:
        lines, missed = wine_table(times)
        print("\n".join(lines))
        print()
        print("Throughput ratios (higher is better); targets in brackets.")
        baseline = "ZlibCrc32"
    else:
        lines, missed = ratio_table(times)
        print("\n".join(lines))
        print()
        print("Throughput ratios (higher is better) in the first four columns, time ratios (lower is "
              "better) in the last two; targets in brackets.")
        baseline = "LibdeflateCrc32" if any(k.startswith("LibdeflateCrc32/") for k in times) else "ZlibCrc32"
    if not wine:
        bound_lines, bound_missed = bound_table(times)
        if bound_lines:
            print()
            print("\n".join(bound_lines))
            missed += bound_missed
    copy_lines, copy_missed = copy_table(times)
    print()
    print("\n".join(copy_lines))
    missed += copy_missed
    for extra in (neighbour_table, page_edge_table):
        extra_lines, extra_missed = extra(times)
        if extra_lines:
            print()
            print("\n".join(extra_lines))
            missed += extra_missed
    print()
    print("\n".join(kernel_table(times, baseline)))
    if context.get("crc32_kernel"):
        print()
        print(f"Kernel the engine picks on this CPU: {context['crc32_kernel']}.")
    if "num_cpus" in context:
        print(f"{len(runs)} run(s), the first: {context['num_cpus']} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
              f"{context.get('date', '')}.")
    else:
        print(f"{len(runs)} run(s).")
    if arguments.throughput:
        print()
        print("\n".join(throughput_table(times)))
    if missed:
        print()
        print("Missed targets:")
        for line in missed:
            print(f"- {line}")
    return 1 if arguments.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
