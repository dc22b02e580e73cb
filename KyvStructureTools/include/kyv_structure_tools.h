/* KyvStructureTools for C and every language that calls C.
 *
 * The same operations as the C++ interface, on blocks whose length the caller states: a size
 * (given, or read from the block) larger than the memory the caller gave is refused with
 * KYV_OUT_OF_BOUNDS before any other byte is read or written. No exception ever leaves a function.
 *
 * Memory: a block may start at any address (no alignment is needed) and lives in the caller's
 * memory; the library keeps no pointer to it after the call. A capacity or length larger than the
 * block's size is allowed; the bytes past the size are never read or written.
 *
 * Threads: the functions keep no state and may be called from any thread at the same time. Two
 * calls on the same block at the same time, and one kyv_error shared by calls on two threads at
 * the same time, are the caller's concern: give each thread its own kyv_error.
 *
 * Errors: kyv_open_structure, kyv_close_structure, kyv_copy_structure and kyv_find_structures
 * return a kyv_status_t, one of the KYV_* statuses below; the other functions cannot fail.
 * `error` may be NULL; otherwise it receives a static message (never to be freed) and a code on
 * failure, and {NULL, 0} on success.
 * The code is -2 for kyv_open_structure's argument errors, the offending size for
 * kyv_close_structure's size error, the failing system call's result or error value for
 * KYV_HOST_FAILURE (0 when there is none), and 0 for everything else. */
#ifndef KYV_STRUCTURE_TOOLS_C_H_
#define KYV_STRUCTURE_TOOLS_C_H_

/* The header's integer fields are the block's little-endian bytes, read in place: a big-endian
 * host would read every one of them wrong. */
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#error "KyvStructureTools runs on little-endian hosts only: its blocks' fields are little-endian."
#endif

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

/* The library's version; kyv_version() gives the version of the library actually loaded. */
#define KYV_VERSION_MAJOR 1
#define KYV_VERSION_MINOR 0
#define KYV_VERSION_PATCH 0
#define KYV_VERSION_STRING "1.0.0"

/* What the functions return: 32 bits whatever the compiler's enum size (-fshort-enums), holding
 * one of the values of enum kyv_status. */
typedef int32_t kyv_status_t;

typedef enum kyv_status {
  KYV_OK = 0,
  /* Misuse of an operation: a null pointer, a size below 48, a copy between blocks of other types
   * or sizes, an invalid source (kyv::configuration::schema::Exception). */
  KYV_MISUSE = 1,
  /* The host failed (kyv::Exception): the clock could not be read while stamping the time
   * (kyv_open_structure, kyv_close_structure with a time stamp), or the machine identity could
   * not be found when the library was loaded (kyv_open_structure only, which then reports the
   * start-up's message and code, such as "No any NIC found."; the other functions work). */
  KYV_HOST_FAILURE = 2,
  /* An allocation failed (std::bad_alloc): "Out of memory.", code 0. */
  KYV_OUT_OF_MEMORY = 3,
  /* The memory given is shorter than the fields the call must read first, or than the size it
   * states: "Invalid parameters: size larger than the memory given.", code 0. */
  KYV_OUT_OF_BOUNDS = 4,
  /* kyv_find_structures only: the visitor, written in C++, threw an exception. The search ended
   * at that block; the exception is caught and dropped, whatever its class: "The visitor threw
   * an exception.", code 0. */
  KYV_VISITOR_FAILED = 5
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

/* What kyv_structure_defect returns: 32 bits, as kyv_status_t, holding a kyv_defect value. */
typedef int32_t kyv_defect_t;

/* Zero-fills `size` bytes at `block`, writes size and type, and stamps the machine identity and
 * the current time. `capacity` is the length of the memory at `block`. The block is not valid
 * until it is closed; neither a size that is no multiple of 8 nor type 0 is refused here.
 *   KYV_OK
 *   KYV_OUT_OF_BOUNDS  `size` > `capacity`; nothing written
 *   KYV_MISUSE         `block` NULL, or `size` < 48; code -2, nothing written
 *   KYV_HOST_FAILURE   the start-up found no machine identity: nothing written; or the clock
 *                      failed: the block holds zeros, size, type and the machine identity, its
 *                      time stamp zero */
KYV_API kyv_status_t KYV_CALL kyv_open_structure(void* block, size_t capacity, uint32_t type,
                                                 uint32_t size, kyv_error* error);

/* Seals the block: optionally (`update_time_stamp` not 0) stamps the current time, then writes
 * the trailer over the last 8 of the block's `size` bytes.
 *   KYV_OK
 *   KYV_OUT_OF_BOUNDS  `capacity` < 4 (the size field), or the block's size > `capacity`
 *   KYV_MISUSE         `block` NULL (code 0), or the block's size < 48 (code: that size)
 *   KYV_HOST_FAILURE   the clock failed; the block is unchanged
 * Nothing is written unless the call returns KYV_OK. */
KYV_API kyv_status_t KYV_CALL kyv_close_structure(void* block, size_t capacity,
                                                  int update_time_stamp, kyv_error* error);

/* Copies a valid source over a destination of the same type and size and seals the destination,
 * keeping the source's time stamp. The two may overlap, or be the same block. `source_length` is
 * the length of the memory at `source`.
 *   KYV_OK
 *   KYV_OUT_OF_BOUNDS  a capacity < 8 (size and type fields), or a block's size > its capacity
 *   KYV_MISUSE         a pointer NULL, other types, other sizes, or an invalid source; code 0
 * Writes nothing unless the call returns KYV_OK. */
KYV_API kyv_status_t KYV_CALL kyv_copy_structure(void* destination, size_t destination_capacity,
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
KYV_API kyv_defect_t KYV_CALL kyv_structure_defect(const void* block, size_t length);

/* The defect's text, a static string: "valid" for KYV_DEFECT_NONE, "unknown defect" for a value
 * that is none of the above. */
KYV_API const char* KYV_CALL kyv_defect_text(kyv_defect_t defect);

/* The CRC-32 of the bytes that `crc` covers followed by the `length` bytes at `data`, as zlib's
 * crc32 chains it: 0 is the CRC of no bytes, so a CRC taken piece by piece starts from 0. A sealed
 * block's CRC over all its bytes is KYV_CRC_VALIDATION_VALUE. Reads exactly `length` bytes; a
 * NULL `data` reads nothing and answers `crc`. */
KYV_API uint32_t KYV_CALL kyv_crc32(uint32_t crc, const void* data, size_t length);

/* What computes the library's CRCs: with its own engine the kernel it picked for this CPU
 * ("portable", "pclmul-128", "vpclmul-256", "vpclmul-512", "arm-pmull-128", "arm-crc32x3"), else
 * the library it calls ("zlib",
 * "libdeflate"). A static string. */
KYV_API const char* KYV_CALL kyv_crc32_kernel(void);

/* The version of the loaded library, KYV_VERSION_STRING of its build: a static text. */
KYV_API const char* KYV_CALL kyv_version(void);

/* Receives each block that kyv_find_structures finds, in order of offset: where it begins in
 * the image and the size it states. Answers 0 to end the search, anything else to go on. */
typedef int(KYV_CALL* kyv_structure_visitor)(void* context, size_t offset, uint32_t size);

/* Calls `visit` with `context` for every block among the `length` bytes at `image` that
 * kyv_is_structure_valid(image + offset, length - offset) accepts and whose trailer repeats its
 * size (as sealing writes it), at every offset that is a multiple of `alignment` (0 counts as 1;
 * any size_t, SIZE_MAX included), blocks that overlap or nest included. Reads nothing outside
 * those bytes and takes time linear in `length`, whatever the bytes (docs/scan.md says what is
 * counted and bounded). `found` (which may be NULL) receives how many blocks were reported, the
 * one to which `visit` answered 0 included; 0 when the arguments are refused.
 *   KYV_MISUSE          a NULL image of a length above 0, or a NULL visitor
 *   KYV_OUT_OF_MEMORY   the search's own memory could not be allocated (see docs/scan.md)
 *   KYV_VISITOR_FAILED  `visit` threw a C++ exception: caught, and the search ended there; the
 *                       block it was called for is counted in `found` */
KYV_API kyv_status_t KYV_CALL kyv_find_structures(const void* image, size_t length,
                                                  size_t alignment, kyv_structure_visitor visit,
                                                  void* context, size_t* found, kyv_error* error);

#ifdef __cplusplus
}
#endif

#endif /* KYV_STRUCTURE_TOOLS_C_H_ */
