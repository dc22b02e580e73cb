"""A caller's typed use of the package, checked by mypy --strict (check_types.py): every call as
the stubs give it, the search as a typed iterator."""

from collections.abc import Iterator

import kyvstructuretools as kyv


def seal(size: int) -> bytearray:
    block = bytearray(size)
    kyv.open_structure(block, 0x80000042, size=None)
    kyv.close_structure(block, update_time_stamp=False)
    return block


def blocks(image: bytes, alignment: int = 8) -> list[tuple[int, int]]:
    scan: kyv.StructureScan = kyv.find_structures(image, alignment)
    found: Iterator[tuple[int, int]] = scan
    first = next(found, None)
    rest = [(offset + 0, size + 0) for offset, size in scan]
    progress: int = scan.searched
    scan.close()
    return ([first] if first is not None else []) + rest if progress >= 0 else []


def check(block: bytes | bytearray | memoryview) -> tuple[bool, int, str]:
    defect, text = kyv.structure_defect(block)
    return kyv.is_structure_valid(block), defect, text


def copy(destination: bytearray, source: bytes) -> int:
    try:
        kyv.copy_structure(destination, source)
    except kyv.KyvError as error:
        status: kyv.Status = error.status
        message: str = error.message
        return int(status) + len(message) + error.code
    return 0


version: str = kyv.library_version() + kyv.__version__
