#!/usr/bin/env python3
"""Turns a JSON run of kyv_benchmarks into the table of ratios the library's speed is held to.

Usage: bench/ratios.py RUN.json [RUN.json ...] [--check] [--throughput]

Every ratio compares benchmarks of the same runs, so the machine's speed cancels out. With
repetitions the medians are used; with several runs, the median of their times. --check exits
with 1 when a target is missed; --throughput adds a table of every benchmark's throughput.
"""

import argparse
import json
import sys

SIZES = [48, 256, 4 << 10, 64 << 10, 1 << 20, 16 << 20]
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
    for entry in run["benchmarks"]:
        if entry.get("error_occurred"):
            sys.exit(f"{entry['name']}: {entry.get('error_message', 'failed')}")
        name = entry.get("run_name", entry["name"])
        nanoseconds = entry["real_time"] * TO_NANOSECONDS[entry.get("time_unit", "ns")]
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                medians[name] = nanoseconds
        else:
            iterations.setdefault(name, []).append(nanoseconds)
    times = {name: median(values) for name, values in iterations.items()}
    times.update(medians)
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
    table = Table()

    def time(name, size=None):
        return times.get(name if size is None else f"{name}/{size}")

    def speedup(baseline, measured):
        """Throughput of `measured` over that of `baseline`, i.e. the inverse ratio of times."""
        return None if baseline is None or measured is None else baseline / measured

    def fraction(measured, *parts):
        return None if measured is None or None in parts else measured / sum(parts)

    raw_crc = "LibdeflateCrc32" if any(k.startswith("LibdeflateCrc32/") for k in times) else "ZlibCrc32"
    lines = [
        "| Block | IsStructureValid ÷ libdeflate_crc32 | CloseStructure(false) ÷ libdeflate_crc32 "
        "| IsStructureValid ÷ zlib crc32 | CloseStructure(false) ÷ zlib crc32 "
        "| CopyStructure ÷ (IsStructureValid + memcpy) "
        f"| OpenStructure + CloseStructure(true) ÷ (memset + {raw_crc} + clock) |",
        "|---|---|---|---|---|---|---|",
    ]
    clock = time("ClockReading")
    for size in SIZES:
        label = size_label(size)
        libdeflate, zlib = time("LibdeflateCrc32", size), time("ZlibCrc32", size)
        valid, keep = time("IsStructureValid", size), time("CloseStructureKeepingTime", size)
        # Against libdeflate: 0.95 of its throughput from 4 KiB, within 1.5 times its time at 48 B.
        floor = 0.95 if size >= 4 << 10 else (1 / 1.5 if size == 48 else None)
        # Against zlib: 3 times its throughput from 64 KiB.
        zlib_floor = 3.0 if size >= 64 << 10 else None
        copy_ceiling = 1.15 if size >= 4 << 10 else None
        open_close_ceiling = 1.3 if size == 4 << 10 else None
        cells = [
            table.cell(speedup(libdeflate, valid), floor, None, f"IsStructureValid/{label} vs libdeflate"),
            table.cell(speedup(libdeflate, keep), floor, None, f"CloseStructure(false)/{label} vs libdeflate"),
            table.cell(speedup(zlib, valid), zlib_floor, None, f"IsStructureValid/{label} vs zlib"),
            table.cell(speedup(zlib, keep), zlib_floor, None, f"CloseStructure(false)/{label} vs zlib"),
            table.cell(fraction(time("CopyStructure", size), valid, time("Memcpy", size)),
                       None, copy_ceiling, f"CopyStructure/{label}"),
            table.cell(fraction(time("OpenAndCloseStructure", size), time("Memset", size),
                                time(raw_crc, size), clock),
                       None, open_close_ceiling, f"OpenStructure+CloseStructure(true)/{label}"),
        ]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return lines, table.missed


def throughput_table(times):
    names = sorted({name.split("/")[0] for name in times if "/" in name})
    lines = ["| Benchmark | " + " | ".join(size_label(s) for s in SIZES) + " |",
             "|---|" + "---|" * len(SIZES)]
    for name in names:
        cells = []
        for size in SIZES:
            nanoseconds = times.get(f"{name}/{size}")
            cells.append("n/a" if nanoseconds is None else f"{size / nanoseconds:.2f}")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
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
    lines, missed = ratio_table(times)
    print("\n".join(lines))
    print()
    print("Throughput ratios (higher is better) in the first four columns, time ratios (lower is "
          "better) in the last two; targets in brackets.")
    if context:
        print(f"{len(runs)} run(s), the first: {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
              f"{context.get('date', '')}.")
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
