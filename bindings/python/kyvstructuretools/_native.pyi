from collections.abc import Iterator
from typing import final

from _typeshed import ReadableBuffer, WriteableBuffer

VERSION: str

def open_structure(block: WriteableBuffer, type: int, size: int | None = None) -> None:
    """Zero-fills `size` bytes of `block` (all of it when None), writes size and type, and
    stamps the machine identity and the current time. The block is not valid until closed."""

def close_structure(block: WriteableBuffer, update_time_stamp: bool = True) -> None:
    """Seals `block`: optionally stamps the current time, then writes the trailer."""

def copy_structure(destination: WriteableBuffer, source: ReadableBuffer) -> None:
    """Copies a valid `source` over a `destination` of the same type and size and seals the
    destination, keeping the source's time stamp. Writes nothing unless every check passes."""

def is_structure_valid(block: ReadableBuffer) -> bool:
    """Whether `block` holds a sealed, well-formed block; reads nothing past its end."""

def structure_defect(block: ReadableBuffer) -> tuple[int, str]:
    """Why `block` is not a valid block: the first rule it breaks, as a Defect (a plain int for a
    defect newer than the package) and its text; (Defect.NONE, "valid") when it is valid. Reads
    nothing past its end."""

@final
class StructureScan(Iterator[tuple[int, int]]):
    """A search for blocks inside an image, made by find_structures: an iterator of (offset, size)
    that searches as the blocks are asked for, a piece of the image at a time without the GIL,
    and holds the image's buffer until the search ends."""

    @property
    def searched(self) -> int:
        """The offset below which the image has been searched: its length once the search has
        run to the end."""

    def __next__(self) -> tuple[int, int]: ...
    def close(self) -> None:
        """Ends the search: no more blocks, and the image's buffer is given back."""

def find_structures(image: ReadableBuffer, alignment: int = 1) -> StructureScan:
    """(offset, size) of every valid block inside `image` whose trailer repeats its size, in
    order of offset, at the offsets that are multiples of `alignment` (0 counts as 1), found as
    they are asked for. The arguments are checked, and the image's buffer taken, by the call."""

def library_version() -> str:
    """The version of the loaded shared library."""

def _bind(error: type, status: type, defect: type) -> None: ...
def _set_gil_threshold(length: int, /) -> int: ...
