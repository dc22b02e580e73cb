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
/* A type with this bit set is exempt from the stamp checks (machineId and time stamp). */
#define KYV_UNSTAMPED_TYPE_BIT 0x80000000u

/* The first rule a block breaks, in the order the rules are checked; kyv_defect_text gives each
 * its text. The values are stable: new ones are only ever added. */
typedef enum kyv_defect {
  KYV_DEFECT_NONE = 0,                 /* "valid" */
  KYV_DEFECT_NULL_POINTER = 1,         /* "null pointer" */
  KYV_DEFECT_LENGTH_BELOW_MINIMUM = 2, /* "length below 48": fewer bytes than the smallest block */
  KYV_DEFECT_SIZE_BELOW_MINIMUM = 3,   /* "size below 48" */
  KYV_DEFECT_SIZE_NOT_ALIGNED = 4,     /* "size not a multiple of 8" */
  KYV_DEFECT_TYPE_ZERO = 5,            /* "type is 0" */
  KYV_DEFECT_MACHINE_ID_ZERO = 6,      /* "machineId is zero" */
  KYV_DEFECT_TIME_STAMP_ZERO = 7,      /* "time stamp seconds are zero" */
  KYV_DEFECT_SIZE_BEYOND_LENGTH = 8,   /* "size beyond the length": the block is cut short */
  KYV_DEFECT_CRC_MISMATCH = 9          /* "CRC mismatch" */
} kyv_defect;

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

/* Why the `length` bytes at `block` are not a valid block: the first rule they break, or
 * KYV_DEFECT_NONE exactly when kyv_is_structure_valid answers 1. Never reads past `length`. The
 * header's rules come before the length's: the first 48 bytes of a longer block answer
 * KYV_DEFECT_SIZE_BEYOND_LENGTH when its header keeps every rule, and only its CRC is left to
 * check (with kyv_crc32). */
KYV_API kyv_defect KYV_CALL kyv_structure_defect(const void* block, size_t length);

/* The defect's text, a static string: "valid" for KYV_DEFECT_NONE, "unknown defect" for a value
 * that is none of the above. */
KYV_API const char* KYV_CALL kyv_defect_text(kyv_defect defect);

/* The CRC-32 of the bytes that `crc` covers followed by the `length` bytes at `data`, as zlib's
 * crc32 chains it: 0 is the CRC of no bytes, so a CRC taken piece by piece starts from 0. A sealed
 * block's CRC over all its bytes is KYV_CRC_VALIDATION_VALUE. Reads exactly `length` bytes; a
 * NULL `data` reads nothing and answers `crc`. */
KYV_API uint32_t KYV_CALL kyv_crc32(uint32_t crc, const void* data, size_t length);

/* What computes the library's CRCs: with its own engine the kernel it picked for this CPU
 * ("portable", "pclmul-128", "vpclmul-256"), else the library it calls ("zlib", "libdeflate").
 * A static string. */
KYV_API const char* KYV_CALL kyv_crc32_kernel(void);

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
