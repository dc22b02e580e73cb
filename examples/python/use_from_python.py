# examples/python/use_from_python.py: seal a block, copy it, refuse a forged one.
import kyvstructuretools as kyv

block = bytearray(64)
kyv.open_structure(block, 0x42)          # the whole bytearray, or size=...
block[40:44] = (11).to_bytes(4, "little")
kyv.close_structure(block)               # update_time_stamp=True
received = bytes(block)                  # bytes from elsewhere
assert kyv.is_structure_valid(received)

mine = bytearray(64)
kyv.open_structure(mine, 0x42)
kyv.copy_structure(mine, received)       # validates, copies, re-seals
print("volume", int.from_bytes(mine[40:44], "little"))

forged = bytearray(received)
forged[0:4] = (0xFFFFFFF8).to_bytes(4, "little")  # a size far beyond the bytes
assert not kyv.is_structure_valid(forged)
try:
    kyv.copy_structure(mine, forged)
except kyv.KyvError as error:
    print(error.message, error.code)
