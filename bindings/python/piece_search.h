/* One piece of a search for blocks, for the module's StructureScan: the C++ interface's
 * StructureSearch, which the C interface has no form of, behind a C call that reports what it
 * throws as the C interface does. */
#ifndef KYV_PYTHON_PIECE_SEARCH_H_
#define KYV_PYTHON_PIECE_SEARCH_H_

#include <kyv_structure_tools.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A block found: its offset in the whole image and the size it states. */
typedef struct kyv_python_found {
  size_t offset;
  uint32_t size;
} kyv_python_found;

/* Where a piece puts the blocks it finds; it stops when `count` reaches `capacity`. */
typedef struct kyv_python_batch {
  kyv_python_found* items;
  size_t capacity;
  size_t count;
} kyv_python_batch;

/* Searches the offsets of `image` from `start` up to `start + starts` that are multiples of
 * `alignment` (`start` one of them), with all the `length` bytes of the image readable, and
 * appends the blocks found to `batch` until it is full. KYV_OUT_OF_MEMORY, KYV_MISUSE or
 * KYV_HOST_FAILURE, with `error` set, for what the search throws. */
kyv_status_t kyv_python_search_piece(const unsigned char* image, size_t length, size_t start,
                                     size_t starts, size_t alignment, kyv_python_batch* batch,
                                     kyv_error* error);

#ifdef __cplusplus
}
#endif

#endif /* KYV_PYTHON_PIECE_SEARCH_H_ */
