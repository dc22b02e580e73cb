"""KyvStructureTools from Python, over ctypes: no compile step.

Blocks are bytes-like objects: a ``bytearray`` (or any writable buffer) for the calls that write,
``bytes`` as well for the ones that only read. Every call states the length of the memory it
gives, so that a forged size field never makes the library read or write past it. Failures raise
``KyvError`` with the library's ``message``, ``code`` and ``status``.

The library is the file named by the environment variable KYV_STRUCTURE_TOOLS_LIBRARY, or else the
installed one (libKyvStructureTools.so.1, KyvStructureTools.dll), found the way the system finds
shared libraries. It is loaded at the first call.
"""

import ctypes
import functools
import os
import sys

__all__ = [
    "KyvError", "open_structure", "close_structure", "copy_structure", "is_structure_valid",
    "find_structures",
    "STRUCTURE_ALIGNMENT", "MINIMAL_STRUCTURE_SIZE", "CRC_VALIDATION_VALUE",
    "OK", "MISUSE", "HOST_FAILURE", "OUT_OF_MEMORY", "OUT_OF_BOUNDS",
]

LIBRARY_VARIABLE = "KYV_STRUCTURE_TOOLS_LIBRARY"

STRUCTURE_ALIGNMENT = 8
MINIMAL_STRUCTURE_SIZE = 48
CRC_VALIDATION_VALUE = 0x2144DF1C

# The statuses of the C interface.
OK, MISUSE, HOST_FAILURE, OUT_OF_MEMORY, OUT_OF_BOUNDS = range(5)

_UINT32_LIMIT = 1 << 32


class KyvError(Exception):
    """A call the library refused: its message, its code and the C interface's status."""

    def __init__(self, status, message, code):
        super().__init__(f"{message} (code {code})")
        self.status = status
        self.message = message
        self.code = code


class _Error(ctypes.Structure):
    _fields_ = [("message", ctypes.c_char_p), ("code", ctypes.c_int)]


# kyv_structure_visitor: (context, offset, size) -> 0 to stop, else go on. The C interface's
# functions are __cdecl on Windows too, as CFUNCTYPE calls.
_VISITOR = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32)


@functools.lru_cache(maxsize=None)
def _library():
    path = os.environ.get(LIBRARY_VARIABLE)
    if not path:
        path = "KyvStructureTools.dll" if sys.platform == "win32" else "libKyvStructureTools.so.1"
    library = ctypes.CDLL(path)
    error = ctypes.POINTER(_Error)
    functions = {
        "kyv_open_structure": [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint32,
                               error],
        "kyv_close_structure": [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, error],
        "kyv_copy_structure": [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                               error],
        "kyv_is_structure_valid": [ctypes.c_void_p, ctypes.c_size_t],
        "kyv_structure_defect": [ctypes.c_void_p, ctypes.c_size_t],
    }
    for name, arguments in functions.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = ctypes.c_int
    library.kyv_find_structures.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t,
                                            _VISITOR, ctypes.c_void_p,
                                            ctypes.POINTER(ctypes.c_size_t), error]
    library.kyv_find_structures.restype = ctypes.c_int
    library.kyv_defect_text.argtypes = [ctypes.c_int]
    library.kyv_defect_text.restype = ctypes.c_char_p
    return library


def _writable(block):
    """A pointer into the caller's writable buffer, without a copy, and its length in bytes. The
    pointer holds the buffer, so that it cannot be resized while the library works on it."""
    view = memoryview(block)
    if view.readonly:
        raise TypeError("the block must be writable, such as a bytearray")
    if view.nbytes == 0:
        # Memory of no length, still at an address: the library answers with its bounds check.
        return ctypes.create_string_buffer(1), 0
    return (ctypes.c_char * view.nbytes).from_buffer(view.cast("B")), view.nbytes


def _readable(block):
    """Something ctypes passes as a pointer to the block's bytes, and their length."""
    if isinstance(block, bytes):
        return block, len(block)
    view = memoryview(block)
    if view.readonly:
        data = view.tobytes()
        return data, len(data)
    return _writable(view)


def _uint32(name, value):
    if not 0 <= value < _UINT32_LIMIT:
        raise ValueError(f"{name} must fit in 32 bits unsigned: {value}")
    return value


def _check(status, error):
    if status != OK:
        message = error.message.decode("ascii") if error.message else ""
        raise KyvError(status, message, error.code)


def open_structure(block, type, size=None):
    """Zero-fills `size` bytes of `block` (all of it by default), writes size and type, and stamps
    the machine identity and the current time. The block is not valid until it is closed."""
    pointer, length = _writable(block)
    error = _Error()
    status = _library().kyv_open_structure(
        pointer, length, _uint32("type", type), _uint32("size", length if size is None else size),
        ctypes.byref(error))
    _check(status, error)


def close_structure(block, update_time_stamp=True):
    """Seals `block`: optionally stamps the current time, then writes the trailer."""
    pointer, length = _writable(block)
    error = _Error()
    _check(_library().kyv_close_structure(pointer, length, 1 if update_time_stamp else 0,
                                          ctypes.byref(error)), error)


def copy_structure(destination, source):
    """Copies a valid `source` over a `destination` of the same type and size and seals the
    destination, keeping the source's time stamp. Writes nothing unless every check passes."""
    target, target_length = _writable(destination)
    origin, origin_length = _readable(source)
    error = _Error()
    _check(_library().kyv_copy_structure(target, target_length, origin, origin_length,
                                         ctypes.byref(error)), error)


def is_structure_valid(block):
    """Whether `block` holds a sealed, well-formed block; reads nothing past its end."""
    pointer, length = _readable(block)
    return _library().kyv_is_structure_valid(pointer, length) == 1


def structure_defect(block):
    """Why `block` is not a valid block: the first rule it breaks, as the C interface's kyv_defect
    number and its text, (0, "valid") when it is valid. Reads nothing past its end."""
    pointer, length = _readable(block)
    library = _library()
    defect = library.kyv_structure_defect(pointer, length)
    return defect, library.kyv_defect_text(defect).decode("ascii")


def find_structures(image, alignment=1):
    """Yields (offset, size) for every valid block inside `image` whose trailer repeats its size,
    in order of offset, at the offsets that are multiples of `alignment`; blocks that overlap or
    nest included. The search, linear in the image's length whatever its bytes, runs once over
    the whole image before the first block is yielded."""
    if alignment < 0:
        raise ValueError(f"alignment must not be negative: {alignment}")
    pointer, length = _readable(image)
    found = []

    def visit(_context, offset, size):
        found.append((offset, size))
        return 1

    error = _Error()
    count = ctypes.c_size_t()
    _check(_library().kyv_find_structures(pointer, length, alignment, _VISITOR(visit), None,
                                          ctypes.byref(count), ctypes.byref(error)), error)
    yield from found
