/* KyvStructureTools for C and every language that calls C.
 *
 * The same operations as the C++ interface, on blocks whose length the caller states: a size
 * (given, or read from the block) larger than the memory the caller gave is refused before any
 * other byte is read or written. Failures are returned as a status; `error` (which may be NULL)
 * receives the message and the code of the C++ interface. The functions keep no state and may be
 * called from any thread. No exception ever leaves them. */
#ifndef KYV_STRUCTURE_TOOLS_C_H_
#define KYV_STRUCTURE_TOOLS_C_H_

#include <stddef.h>
#include <stdint.h>

/* KYV_API marks the exported interface; the library's own build defines
 * KYV_STRUCTURE_TOOLS_BUILD. KYV_CALL is the calling convention of the C functions: __cdecl on
 * Windows, whatever the caller's default, so that they are exported by their plain names. */
#if defined(_WIN32)
#if defined(KYV_STRUCTURE_TOOLS_BUILD)
#define KYV_API __declspec(dllexport)
#else
#define KYV_API __declspec(dllimport)
#endif
#define KYV_CALL __cdecl
#else
#define KYV_API __attribute__((visibility("default")))
#define KYV_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kyv_status {
  KYV_OK = 0,
  KYV_MISUSE = 1,        /* misuse of an operation (kyv::configuration::schema::Exception) */
  KYV_HOST_FAILURE = 2,  /* a failure of the host, such as the clock (kyv::Exception) */
  KYV_OUT_OF_MEMORY = 3, /* an allocation failed (std::bad_alloc) */
  KYV_OUT_OF_BOUNDS = 4  /* a size field larger than the memory the caller gave */
} kyv_status;

/* message: a static text, never to be freed; NULL after success. */
typedef struct kyv_error {
  const char* message;
  int code;
} kyv_error;

/* A valid block's size is a multiple of this. */
#define KYV_STRUCTURE_ALIGNMENT 8u
/* Header plus trailer: the smallest block, with no payload. */
#define KYV_MINIMAL_STRUCTURE_SIZE 48u
/* The CRC-32 of a whole sealed block, trailer included. */
#define KYV_CRC_VALIDATION_VALUE 0x2144DF1Cu

/* Zero-fills `size` bytes at `block`, writes size and type, and stamps the machine identity and
 * the current time. `capacity` is the length of the memory at `block`. */
KYV_API kyv_status KYV_CALL kyv_open_structure(void* block, size_t capacity, uint32_t type,
                                               uint32_t size, kyv_error* error);

/* Seals the block: optionally (`update_time_stamp` not 0) stamps the current time, then writes
 * the trailer. */
KYV_API kyv_status KYV_CALL kyv_close_structure(void* block, size_t capacity, int update_time_stamp,
                                                kyv_error* error);

/* Copies a valid source over a destination of the same type and size and seals the destination,
 * keeping the source's time stamp. Writes nothing unless every check passes. */
KYV_API kyv_status KYV_CALL kyv_copy_structure(void* destination, size_t destination_capacity,
                                               const void* source, size_t source_length,
                                               kyv_error* error);

/* 1 when the `length` bytes at `block` hold a sealed, well-formed block, 0 otherwise. Never
 * reads past `length`: a length below 48 or a size field above `length` answers 0. */
KYV_API int KYV_CALL kyv_is_structure_valid(const void* block, size_t length);

/* Receives each block that kyv_find_structures finds, in order of offset: where it begins in
 * the image and the size it states. Answers 0 to end the search, anything else to go on. */
typedef int(KYV_CALL* kyv_structure_visitor)(void* context, size_t offset, uint32_t size);

/* Calls `visit` with `context` for every block among the `length` bytes at `image` that
 * kyv_is_structure_valid(image + offset, length - offset) accepts and whose trailer repeats its
 * size (as sealing writes it), at every offset that is a multiple of `alignment` (0 counts as 1),
 * blocks that overlap or nest included. Reads nothing outside those bytes and takes time linear
 * in `length`, whatever the bytes. `found` (which may be NULL) receives how many blocks were
 * reported. KYV_MISUSE for a NULL image of a length above 0 or a NULL visitor. */
KYV_API kyv_status KYV_CALL kyv_find_structures(const void* image, size_t length, size_t alignment,
                                                kyv_structure_visitor visit, void* context,
                                                size_t* found, kyv_error* error);

#ifdef __cplusplus
}
#endif

#endif /* KYV_STRUCTURE_TOOLS_C_H_ */
