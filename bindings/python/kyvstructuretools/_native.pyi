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

def find_structures(image: ReadableBuffer, alignment: int = 1) -> list[tuple[int, int]]:
    """(offset, size) of every valid block inside `image` whose trailer repeats its size, in
    order of offset, at the offsets that are multiples of `alignment` (0 counts as 1)."""

def library_version() -> str:
    """The version of the loaded shared library."""

def _bind(error: type, status: type, defect: type) -> None: ...
