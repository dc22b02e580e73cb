"""KyvStructureTools from Python.

Blocks are buffers, read and written in place: a ``bytearray`` (or any writable buffer: a
writable ``memoryview`` slice, an ``mmap``, a numpy array) for the calls that write, any buffer,
``bytes`` and read-only ``mmap`` too, for the ones that only read. Every call passes the length of
the buffer, so that a forged size field never makes the library read or write past it. Failures
raise ``KyvError`` with the library's ``message``, ``code`` and ``status``; arguments of the wrong
type (a buffer that is not one contiguous piece of memory too) raise ``TypeError``, integers out of
range ``ValueError``. ``find_structures`` searches an image as its blocks are asked for, without
the GIL.

The calls are those of the extension module ``_native``, which links the shared library
libKyvStructureTools.so.1. The file named by the environment variable KYV_STRUCTURE_TOOLS_LIBRARY,
when set, is loaded first and used instead of the installed one.
"""

import enum
import os
import sys

__all__ = [
    "KyvError", "Status", "Defect", "open_structure", "close_structure", "copy_structure",
    "is_structure_valid", "structure_defect", "find_structures", "StructureScan", "library_version",
    "STRUCTURE_ALIGNMENT", "MINIMAL_STRUCTURE_SIZE",
    "CRC_VALIDATION_VALUE", "OK", "MISUSE", "HOST_FAILURE", "OUT_OF_MEMORY", "OUT_OF_BOUNDS",
    "VISITOR_FAILED",
]

LIBRARY_VARIABLE = "KYV_STRUCTURE_TOOLS_LIBRARY"
LIBRARY_NAME = "KyvStructureTools.dll" if sys.platform == "win32" else "libKyvStructureTools.so.1"

STRUCTURE_ALIGNMENT = 8
MINIMAL_STRUCTURE_SIZE = 48
CRC_VALIDATION_VALUE = 0x2144DF1C


class Status(enum.IntEnum):
    """The statuses of the C interface."""

    OK = 0
    MISUSE = 1
    HOST_FAILURE = 2
    OUT_OF_MEMORY = 3
    OUT_OF_BOUNDS = 4
    VISITOR_FAILED = 5


OK = Status.OK
MISUSE = Status.MISUSE
HOST_FAILURE = Status.HOST_FAILURE
OUT_OF_MEMORY = Status.OUT_OF_MEMORY
OUT_OF_BOUNDS = Status.OUT_OF_BOUNDS
VISITOR_FAILED = Status.VISITOR_FAILED


class Defect(enum.IntEnum):
    """The first rule a block breaks, as the C interface's kyv_defect numbers it."""

    NONE = 0
    NULL_POINTER = 1
    LENGTH_BELOW_MINIMUM = 2
    SIZE_BELOW_MINIMUM = 3
    SIZE_NOT_ALIGNED = 4
    TYPE_ZERO = 5
    MACHINE_ID_ZERO = 6
    TIME_STAMP_ZERO = 7
    SIZE_BEYOND_LENGTH = 8
    CRC_MISMATCH = 9


class KyvError(Exception):
    """A call the library refused: its message, its code and the C interface's status."""

    def __init__(self, status: Status, message: str, code: int) -> None:
        super().__init__(f"{message} (code {code})")
        self.status = status
        self.message = message
        self.code = code

    def __reduce__(self) -> tuple[type["KyvError"], tuple[Status, str, int]]:
        # Made again from its three fields, so that it crosses to another process (a
        # multiprocessing pool's worker) whole.
        return type(self), (self.status, self.message, self.code)


def _load_library() -> None:
    """Loads the library that the extension links, the named file first when the variable is
    set: the loader then takes it for the extension's dependency of the same SONAME."""
    path = os.environ.get(LIBRARY_VARIABLE)
    if path:
        import ctypes

        try:
            ctypes.CDLL(path)
        except OSError as error:
            raise ImportError(f"kyvstructuretools: cannot load {path}, named by "
                              f"{LIBRARY_VARIABLE}: {error}") from None


_load_library()
try:
    from . import _native
except ImportError as _import_error:
    if LIBRARY_NAME not in str(_import_error):
        raise
    raise ImportError(
        f"kyvstructuretools: cannot find {LIBRARY_NAME}; looked where the system's loader looks "
        f"(the installed library's directory, LD_LIBRARY_PATH, the loader cache, /lib and "
        f"/usr/lib) and in {LIBRARY_VARIABLE}, "
        f"which is {'unset' if not os.environ.get(LIBRARY_VARIABLE) else 'set'}; set "
        f"{LIBRARY_VARIABLE} to the library's path") from None

_native._bind(KyvError, Status, Defect)

# The calls themselves, without a Python frame around them.
open_structure = _native.open_structure
close_structure = _native.close_structure
copy_structure = _native.copy_structure
is_structure_valid = _native.is_structure_valid
structure_defect = _native.structure_defect
library_version = _native.library_version
find_structures = _native.find_structures
StructureScan = _native.StructureScan

__version__ = _native.VERSION

from .layout import FieldError, Layout, LayoutError  # noqa: E402
