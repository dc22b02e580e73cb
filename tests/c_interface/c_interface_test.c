/* The C interface as a C99 program uses it: every status, message and code, the bounds check on
 * forged sizes, validation and the verdict that read no byte past the length given, and the
 * CRC. Every block lives in
 * exactly as many heap bytes as the caller states, so that the address sanitizer reports any
 * access beyond them. On Linux the program answers the library's clock_gettime itself, to make
 * the clock fail; on Windows it runs everything twice, through the import library and through
 * the functions that GetProcAddress finds by their plain names. The search for blocks runs on
 * images that end where a page that cannot be read begins. Prints each failed check and ends with
 * status 1 if there was one. */
#define _POSIX_C_SOURCE 200112L

#include <kyv_structure_tools.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#endif

/* The functions under test as pointers, so that the same checks can run however the functions were
   found. The signatures are spelled out in full, which makes the compiler compare them with the
   header's declarations when `linked` is filled. */
typedef struct functions {
  const char* name;
  kyv_status_t(KYV_CALL* open)(void*, size_t, uint32_t, uint32_t, kyv_error*);
  kyv_status_t(KYV_CALL* close)(void*, size_t, int, kyv_error*);
  kyv_status_t(KYV_CALL* copy)(void*, size_t, const void*, size_t, kyv_error*);
  int(KYV_CALL* valid)(const void*, size_t);
  kyv_defect_t(KYV_CALL* defect)(const void*, size_t);
  const char*(KYV_CALL* defect_text)(kyv_defect_t);
  uint32_t(KYV_CALL* crc32)(uint32_t, const void*, size_t);
  kyv_status_t(KYV_CALL* find)(const void*, size_t, size_t, kyv_structure_visitor, void*, size_t*,
                               kyv_error*);
} functions;

/* The table that the checks call through. run() sets it before anything else, because a failed
   check also prints its name. */
static const functions* use;
/* Summed over all runs; main turns a count above 0 into exit status 1. */
static int failures;

#define CHECK(condition) check((condition), #condition, __LINE__)

/* Reports and carries on, so one run of the program shows every failed check it reaches instead of
   the first alone. */
static void check(int holds, const char* what, int line) {
  if (!holds) {
    ++failures;
    fprintf(stderr, "%s: line %d: %s\n", use->name, line, what);
  }
}

/* A status and the error that came with it, against the ones expected. */
static void expect(kyv_status status, const kyv_error* error, kyv_status expected,
                   const char* message, int code, int line) {
  /* A NULL `message` demands that the error carries none either. The code is compared in both
     cases, so success has to set it too. */
  check(status == expected, "status", line);
  if (message == NULL) {
    check(error->message == NULL, "no message", line);
  } else {
    check(error->message != NULL && strcmp(error->message, message) == 0, message, line);
  }
  check(error->code == code, "code", line);
}

/* Takes the error from a local variable that must be named `error`. The call under test is the
   `status` argument: it has finished filling the error before expect() starts to read it. */
#define EXPECT(status, expected, message, code) \
  expect((status), &error, (expected), (message), (code), __LINE__)

static const char kOutOfBounds[] = "Invalid parameters: size larger than the memory given.";
/* Valid without a machine identity, whatever the host's adapters. */
static const uint32_t kType = 0x80000042u;

/* The caller frees the result. malloc(0) may return NULL, so a length of 0 asks for one byte and
   NULL can only mean that memory ran out; exit status 2 sets that apart from failed checks. */
static unsigned char* filled(size_t length, unsigned char value) {
  unsigned char* bytes = malloc(length == 0 ? 1 : length);
  if (bytes == NULL) {
    fprintf(stderr, "out of memory\n");
    exit(2);
  }
  memset(bytes, value, length);
  return bytes;
}

static int all_bytes_are(const unsigned char* bytes, size_t length, unsigned char value) {
  size_t i;
  for (i = 0; i < length; ++i) {
    if (bytes[i] != value) return 0;
  }
  return 1;
}

/* Writes byte by byte, lowest first, whatever the host's byte order or the alignment: 0x80000042
   becomes 42 00 00 80. */
static void store32(unsigned char* bytes, uint32_t value) {
  int i;
  for (i = 0; i < 4; ++i) bytes[i] = (unsigned char)(value >> (8 * i));
}

/* A block sealed by the library, in exactly `size` heap bytes. */
static unsigned char* sealed(uint32_t type, uint32_t size) {
  kyv_error error;
  unsigned char* block = filled(size, 0);
  EXPECT(use->open(block, size, type, size, &error), KYV_OK, NULL, 0);
  /* At size 48 offset 40 is already the trailer, so only longer blocks get a payload byte. The
     caller frees the block. */
  if (size > 48) block[40] = 0x5A;
  EXPECT(use->close(block, size, 1, &error), KYV_OK, NULL, 0);
  return block;
}

static void open_structure(void) {
  /* Starts with leftovers, so that a call which fails to set both fields is noticed. */
  kyv_error error = {"stale", 7};
  unsigned char* memory = filled(64, 0xAA);
  EXPECT(use->open(NULL, 64, kType, 64, &error), KYV_MISUSE,
         "OpenStructure invalid param. Structure Pointer = nullptr.", -2);
  EXPECT(use->open(memory, 64, kType, 47, &error), KYV_MISUSE,
         "OpenStructure invalid param. Structure Size < Minimal allowed value.", -2);
  /* The bounds come first, and nothing is written. */
  EXPECT(use->open(memory, 56, kType, 64, &error), KYV_OUT_OF_BOUNDS, kOutOfBounds, 0);
  /* Wrong in two ways, with size 47 below the minimum and above the 40 bytes given: the bounds are
     reported. */
  EXPECT(use->open(memory, 40, kType, 47, &error), KYV_OUT_OF_BOUNDS, kOutOfBounds, 0);
  CHECK(all_bytes_are(memory, 64, 0xAA));
  /* The error pointer is optional; the status alone still tells the outcome. */
  CHECK(use->open(memory, 56, kType, 64, NULL) == KYV_OUT_OF_BOUNDS);
  /* A null pointer is misuse even though size 64 also exceeds the length of 0. */
  CHECK(use->open(NULL, 0, kType, 64, NULL) == KYV_MISUSE);
  /* Opening writes `size` bytes, however much memory there is. */
  EXPECT(use->open(memory, 64, kType, 56, &error), KYV_OK, NULL, 0);
  /* The low byte of the size, then the lowest and highest bytes of kType. */
  CHECK(memory[0] == 56 && memory[4] == 0x42 && memory[7] == 0x80);
  /* The opened block's payload and trailer, offsets 40 to 55, are cleared, while the 8 bytes
     behind it keep their fill. */
  CHECK(all_bytes_are(memory + 40, 16, 0) && all_bytes_are(memory + 56, 8, 0xAA));
  /* Opened but not sealed, so the trailer is still zero and validation refuses it. */
  CHECK(!use->valid(memory, 64));
  free(memory);
}

static void close_structure(void) {
  kyv_error error;
  unsigned char* block = filled(64, 0);
  EXPECT(use->close(NULL, 64, 0, &error), KYV_MISUSE,
         "Invalid parameter - KyvHeader pointer is null.", 0);
  /* The size is read from the block, and the refused value comes back as the error's code. */
  store32(block, 40);
  EXPECT(use->close(block, 64, 1, &error), KYV_MISUSE,
         "Invalid size of KyvStructure. Look at the code for the real size.", 40);
  /* A forged size, and memory too short for the size field itself: nothing is read beyond it. */
  store32(block, 0xFFFFFFF8u);
  EXPECT(use->close(block, 64, 0, &error), KYV_OUT_OF_BOUNDS, kOutOfBounds, 0);
  CHECK(block[4] == 0 && all_bytes_are(block + 8, 56, 0));
  /* Three bytes cannot hold the 4-byte size field, so the length has to be checked before the
     field is read. */
  EXPECT(use->close(block, 3, 0, &error), KYV_OUT_OF_BOUNDS, kOutOfBounds, 0);
  CHECK(use->close(block, 3, 0, NULL) == KYV_OUT_OF_BOUNDS);
  free(block);
  /* Memory that holds the size field and the size it states, below 48: sealing reads the size
   * alone and refuses it as misuse. */
  {
    size_t capacity;
    /* Starts at 4, the least that holds the size field. The stated size equals the capacity, so
       the bounds check passes and the minimum of 48 is what refuses it; reading the type at offset
       4 would already leave the allocation. */
    for (capacity = 4; capacity < 8; ++capacity) {
      block = filled(capacity, 0);
      store32(block, (uint32_t)capacity);
      EXPECT(use->close(block, capacity, 0, &error), KYV_MISUSE,
             "Invalid size of KyvStructure. Look at the code for the real size.", (int)capacity);
      free(block);
    }
  }

  block = sealed(kType, 48);
  CHECK(use->valid(block, 48) == 1);
  /* A header byte that the CRC covers. Resealing accepts the changed byte as it is, which is why
     the block is valid again afterwards. */
  block[20] ^= 1;
  CHECK(use->valid(block, 48) == 0);
  EXPECT(use->close(block, 48, 0, &error), KYV_OK, NULL, 0);
  CHECK(use->valid(block, 48) == 1);
  free(block);
}

static void copy_structure(void) {
  kyv_error error;
  unsigned char* source = sealed(kType, 64);
  /* All zeros, so its type is 0 and its size is 0. The call with `other` therefore differs in
     both, and the type is reported. */
  unsigned char* destination = filled(64, 0);
  unsigned char* other = sealed(kType + 1, 64);
  EXPECT(use->copy(NULL, 64, source, 64, &error), KYV_MISUSE, "Invalid parameters: nullptr.", 0);
  EXPECT(use->copy(destination, 64, NULL, 64, &error), KYV_MISUSE, "Invalid parameters: nullptr.",
         0);
  EXPECT(use->copy(destination, 64, other, 64, &error), KYV_MISUSE,
         "Invalid parameters: different types.", 0);
  /* The header is set step by step so that each call gets past one more check: first the type
     matches, then the size, and then only the source's CRC is wrong. */
  store32(destination, 56);
  store32(destination + 4, kType);
  EXPECT(use->copy(destination, 64, source, 64, &error), KYV_MISUSE,
         "Sizes of structures are not equial.", 0);
  store32(destination, 64);
  source[40] ^= 1;
  EXPECT(use->copy(destination, 64, source, 64, &error), KYV_MISUSE,
         "Invalid parameters: IsStructureValid (SourceStructure) == false.", 0);
  /* Flipping the same bit again restores the valid source for the calls below. */
  source[40] ^= 1;
  /* Bounds on either side come before every other check, and nothing is written. */
  EXPECT(use->copy(destination, 64, source, 63, &error), KYV_OUT_OF_BOUNDS, kOutOfBounds, 0);
  /* The destination's size field says 64 but only 63 bytes are given. */
  EXPECT(use->copy(destination, 63, source, 64, &error), KYV_OUT_OF_BOUNDS, kOutOfBounds, 0);
  /* Seven bytes do not hold the size and type fields, and the types differ as well; the bounds
     win. */
  EXPECT(use->copy(destination, 64, other, 7, &error), KYV_OUT_OF_BOUNDS, kOutOfBounds, 0);
  CHECK(use->copy(destination, 64, source, 63, NULL) == KYV_OUT_OF_BOUNDS);
  /* The destination was zero behind its size and type fields, so this covers all the refused calls
     above at once. */
  CHECK(all_bytes_are(destination + 8, 56, 0));

  EXPECT(use->copy(destination, 64, source, 64, &error), KYV_OK, NULL, 0);
  /* The destination was never opened or sealed: a matching size and type are enough, and the copy
     supplies the rest including the trailer. */
  CHECK(memcmp(destination, source, 64) == 0);
  CHECK(use->valid(destination, 64) == 1);
  free(source);
  free(destination);
  free(other);
}

static void is_structure_valid(void) {
  unsigned char* block = sealed(kType, 48);
  unsigned char* exact;
  CHECK(use->valid(block, 48) == 1);
  /* The block itself is intact; one byte less than its size is already refused. */
  CHECK(use->valid(block, 47) == 0);
  CHECK(use->valid(block, 0) == 0);
  CHECK(use->valid(NULL, 48) == 0);
  /* A size field above the length, forged up to the largest multiple of 8. */
  store32(block, 0xFFFFFFF8u);
  CHECK(use->valid(block, 48) == 0);
  /* The smallest aligned size beyond the 48 bytes given. Its trailer would lie at 48 to 55,
     outside the allocation. */
  store32(block, 56);
  CHECK(use->valid(block, 48) == 0);
  free(block);
  /* Lengths below 48 are refused before the size field is read. */
  exact = filled(2, 0x30);
  /* Two bytes are less than the size field itself, so reading it would be reported by the address
     sanitizer. */
  CHECK(use->valid(exact, 2) == 0);
  free(exact);
}

/* The first rule broken, for bytes in exactly `length` heap bytes, and its text. */
static void structure_defect(void) {
  typedef struct row {
    const char* name;
    const unsigned char* bytes; /* the first `length` bytes are given; NULL for a null pointer */
    size_t length;
    kyv_defect expected;
    const char* text;
  } row;
  kyv_error error;
  unsigned char* small = sealed(kType, 48);
  unsigned char* large = sealed(kType, 64);
  unsigned char* changed = sealed(kType, 64);
  unsigned char* typeZero = sealed(kType, 64);
  unsigned char* noIdentity = sealed(kType, 48);
  unsigned char* noSeconds = sealed(kType, 48);
  unsigned char* unaligned = sealed(kType, 64);
  unsigned char* shortSize = sealed(kType, 48);
  unsigned char* forged = sealed(kType, 48);
  size_t i;
  /* Done after sealing and not resealed, which leaves the CRC as the only rule broken. */
  changed[45] ^= 1;
  store32(typeZero + 4, 0);
  /* Resealed after the change, so that the CRC is right and the type is the only fault. The blocks
     below use the same method. */
  EXPECT(use->close(typeZero, 64, 0, &error), KYV_OK, NULL, 0);
  /* 0x42 is kType without its top bit, and that makes the machine identity and the time stamp
     compulsory. */
  store32(noIdentity + 4, 0x42);
  memset(noIdentity + 8, 0, 8);
  EXPECT(use->close(noIdentity, 48, 0, &error), KYV_OK, NULL, 0);
  store32(noSeconds + 4, 0x42);
  /* Makes machineId nonzero whatever adapters the host has, so the check reaches the seconds.
     Closing with 0 keeps the cleared time stamp. */
  noSeconds[8] = 1;
  memset(noSeconds + 24, 0, 8);
  EXPECT(use->close(noSeconds, 48, 0, &error), KYV_OK, NULL, 0);
  /* 52 is at least 48 and fits into 64 bytes, so sealing accepts it and puts the trailer at 44 to
     51. Validation then objects to the alignment. */
  store32(unaligned, 52);
  EXPECT(use->close(unaligned, 64, 0, &error), KYV_OK, NULL, 0);
  store32(shortSize, 40);
  store32(forged, 0xFFFFFFF8u);
  {
    /* Some rows break two rules and so fix their order. The first 48 bytes of the type 0 block
       also state a size of 64, beyond the length, yet the type is reported. */
    const row rows[] = {
        {"sealed, no payload", small, 48, KYV_DEFECT_NONE, "valid"},
        {"sealed with payload", large, 64, KYV_DEFECT_NONE, "valid"},
        {"null pointer", NULL, 48, KYV_DEFECT_NULL_POINTER, "null pointer"},
        {"47 bytes of a sealed block", small, 47, KYV_DEFECT_LENGTH_BELOW_MINIMUM,
         "length below 48"},
        {"no bytes", small, 0, KYV_DEFECT_LENGTH_BELOW_MINIMUM, "length below 48"},
        {"size field 40", shortSize, 48, KYV_DEFECT_SIZE_BELOW_MINIMUM, "size below 48"},
        {"size 52, sealed", unaligned, 64, KYV_DEFECT_SIZE_NOT_ALIGNED, "size not a multiple of 8"},
        {"type 0, sealed", typeZero, 64, KYV_DEFECT_TYPE_ZERO, "type is 0"},
        {"stamped type, machineId zero", noIdentity, 48, KYV_DEFECT_MACHINE_ID_ZERO,
         "machineId is zero"},
        {"stamped type, seconds zero", noSeconds, 48, KYV_DEFECT_TIME_STAMP_ZERO,
         "time stamp seconds are zero"},
        {"first 48 bytes of a valid block", large, 48, KYV_DEFECT_SIZE_BEYOND_LENGTH,
         "size beyond the length"},
        {"first 48 bytes of a block of type 0", typeZero, 48, KYV_DEFECT_TYPE_ZERO, "type is 0"},
        {"size forged up to 0xFFFFFFF8", forged, 48, KYV_DEFECT_SIZE_BEYOND_LENGTH,
         "size beyond the length"},
        {"payload byte changed", changed, 64, KYV_DEFECT_CRC_MISMATCH, "CRC mismatch"},
    };
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
      unsigned char* bytes = NULL;
      kyv_defect defect;
      if (rows[i].bytes != NULL) {
        /* Each row gets its own copy in exactly its length, so that reading further is caught even
           where the original block is longer. */
        bytes = filled(rows[i].length, 0);
        memcpy(bytes, rows[i].bytes, rows[i].length);
      }
      defect = use->defect(bytes, rows[i].length);
      check(defect == rows[i].expected, rows[i].name, __LINE__);
      check(strcmp(use->defect_text(defect), rows[i].text) == 0, rows[i].name, __LINE__);
      /* The yes-or-no answer and the verdict must agree on every row. */
      check(use->valid(bytes, rows[i].length) == (defect == KYV_DEFECT_NONE), rows[i].name,
            __LINE__);
      free(bytes);
    }
  }
  /* A number that is no known defect must still give a text rather than NULL or a stray read. */
  CHECK(strcmp(use->defect_text((kyv_defect)99), "unknown defect") == 0);
  free(small);
  free(large);
  free(changed);
  free(typeZero);
  free(noIdentity);
  free(noSeconds);
  free(unaligned);
  free(shortSize);
  free(forged);
}

/* zlib's CRC-32, in one piece or several, and the residue of a sealed block. */
static void crc32(void) {
  static const char kCheck[] = "123456789";
  unsigned char* block = sealed(kType, 64);
  CHECK(use->crc32(0, kCheck, 9) == 0xCBF43926u);
  /* The running CRC is passed on through pieces of 2, 0 and 7 bytes; the empty piece in the middle
     must leave it unchanged. */
  CHECK(use->crc32(use->crc32(use->crc32(0, kCheck, 2), kCheck + 2, 0), kCheck + 2, 7) ==
        0xCBF43926u);
  /* With a null pointer the running CRC comes back unchanged, and the stated length of 9 is not
     read. */
  CHECK(use->crc32(0x12345678u, NULL, 9) == 0x12345678u);
  /* A CRC taken over data followed by its own CRC in little-endian order gives a constant, so this
     holds for any sealed block whatever its contents. */
  CHECK(use->crc32(0, block, 64) == KYV_CRC_VALIDATION_VALUE);
  CHECK(kyv_crc32_kernel() != NULL && kyv_crc32_kernel()[0] != '\0');
  free(block);
}

#if !defined(_WIN32)
/* The clock the library reads: a fixed time, or a failure when asked for one. */
static int clock_fails;

/* Defined in the program, this takes the place of the C library's function for the shared library
   as well. It answers alike for each clock, and the errno set on failure is what host_failure
   expects as the error's code. */
int clock_gettime(clockid_t clock, struct timespec* time) {
  (void)clock;
  if (clock_fails) {
    errno = EINVAL;
    return -1;
  }
  time->tv_sec = 1700000000;
  time->tv_nsec = 123456700;
  return 0;
}

static void host_failure(void) {
  kyv_error error;
  unsigned char* block = sealed(kType, 48);
  unsigned char before[48];
  static const char kClockFailed[] =
      "TimeStamp::TimeStamp, FileTimeToSystemTime failed. See last error field.";
  /* Shows that the clock above is the one in use: the low bytes of the two numbers are 0x00 and
     0xBC. */
  CHECK(block[24] == (1700000000 & 0xFF) && block[32] == (123456700 & 0xFF));
  memcpy(before, block, sizeof before);
  clock_fails = 1;
  EXPECT(use->close(block, 48, 1, &error), KYV_HOST_FAILURE, kClockFailed, EINVAL);
  /* The clock is read before the block is touched, so a failed reseal leaves the old seal in
     place. */
  CHECK(memcmp(before, block, sizeof before) == 0);
  EXPECT(use->open(block, 48, kType, 48, &error), KYV_HOST_FAILURE, kClockFailed, EINVAL);
  CHECK(use->close(block, 48, 1, NULL) == KYV_HOST_FAILURE);
  /* Must be reset, since any later call that takes a time stamp would fail. */
  clock_fails = 0;
  free(block);
}
#endif

/* The loaded library is the version of the header it was built with, and the string spells the
 * numbers. */
static void version(void) {
  char spelt[32];
  sprintf(spelt, "%d.%d.%d", KYV_VERSION_MAJOR, KYV_VERSION_MINOR, KYV_VERSION_PATCH);
  CHECK(strcmp(spelt, KYV_VERSION_STRING) == 0);
  CHECK(kyv_version() != NULL && strcmp(kyv_version(), KYV_VERSION_STRING) == 0);
  /* The type that crosses the interface has a fixed width of 4 bytes, which must not depend on how
     a compiler sizes an enum. */
  CHECK(sizeof(kyv_status_t) == 4);
}

/* `length` zero bytes ending where a page that cannot be read begins, or (`at_start`) beginning
 * where one ends; `mapping` and `mapped` receive what release() frees. */
static unsigned char* guarded(size_t length, int at_start, void** mapping, size_t* mapped) {
  /* The length is rounded up to whole pages and a guard page is added at each end. With pages of
     4096 bytes, length 47 maps 12288 bytes; the image starts at 4096 with `at_start` and at 8145
     without. Length 0 leaves only the two guards, so not one byte at the result can be read. */
  size_t page;
  unsigned char* base;
#if defined(_WIN32)
  SYSTEM_INFO info;
  DWORD old;
  GetSystemInfo(&info);
  page = info.dwPageSize;
  *mapped = (length + page - 1) / page * page + 2 * page;
  base = VirtualAlloc(NULL, *mapped, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (base == NULL || !VirtualProtect(base, page, PAGE_NOACCESS, &old) ||
      !VirtualProtect(base + *mapped - page, page, PAGE_NOACCESS, &old))
    exit(2);
#else
  /* A private mapping of /dev/zero gives zeroed memory without MAP_ANONYMOUS, which the POSIX
     version requested at the top does not define. */
  int zero = open("/dev/zero", O_RDONLY);
  page = (size_t)sysconf(_SC_PAGESIZE);
  *mapped = (length + page - 1) / page * page + 2 * page;
  base = mmap(NULL, *mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE, zero, 0);
  if (zero < 0 || base == MAP_FAILED || mprotect(base, page, PROT_NONE) != 0 ||
      mprotect(base + *mapped - page, page, PROT_NONE) != 0)
    exit(2);
  /* The mapping stays valid after its descriptor is closed. */
  close(zero);
#endif
  *mapping = base;
  return at_start ? base + page : base + *mapped - page - length;
}

static void release(void* mapping, size_t mapped) {
#if defined(_WIN32)
  (void)mapped;
  /* MEM_RELEASE requires a size of 0 and frees the whole reservation, which is why `mapped` is not
     needed here. */
  VirtualFree(mapping, 0, MEM_RELEASE);
#else
  munmap(mapping, mapped);
#endif
}

#define kMaxFound 8

/* What collect() records. `count` may exceed kMaxFound, so it must not be used alone as the bound
   for reading `offsets`. */
typedef struct found_blocks {
  size_t offsets[kMaxFound];
  size_t count;
  size_t stop_after;
} found_blocks;

static int KYV_CALL collect(void* context, size_t offset, uint32_t size) {
  found_blocks* found = context;
  (void)size;
  /* Calls beyond the array's room are still counted, so a search that reports too much shows in
     the count without writing past the array. */
  if (found->count < kMaxFound) found->offsets[found->count] = offset;
  ++found->count;
  /* Answers 0 on the call that reaches `stop_after`, and that call is itself counted: with 3, the
     third block is the last. */
  return found->count < found->stop_after;
}

/* Plants sealed blocks in zeroed images and compares the offsets reported with those expected. The
   huge alignments allow offset 0 alone: stepping on from there must not wrap round, as 2^63
   doubled does in 64 bits, and so come back to a small offset. */
static void find_structures(void) {
  /* An enum constant, because the static table's initializers need constant expressions. The cases
     place blocks just before, at and after multiples of it: a length of kChunk + 47 has 16384
     possible offsets, the last being 16383. */
  enum { kChunk = 16384 };
  static const struct {
    const char* name;
    size_t length;
    size_t alignment;
    size_t planted[5];
    size_t planted_count;
    size_t found[5];
    size_t found_count;
  } cases[] = {
      {"length 0", 0, 1, {0}, 0, {0}, 0},
      {"length 47", 47, 1, {0}, 0, {0}, 0},
      {"length 48, alignment SIZE_MAX", 48, SIZE_MAX, {0}, 1, {0}, 1},
      {"SIZE_MAX looks at offset 0 only", 65536 + 48, SIZE_MAX, {0, 65536}, 2, {0}, 1},
      {"SIZE_MAX, zeros up to the guard", 16432, SIZE_MAX, {0}, 0, {0}, 0},
      {"SIZE_MAX - 16383", 3 * kChunk, SIZE_MAX - kChunk + 1, {0, kChunk, 2 * kChunk}, 3, {0}, 1},
      {"2^63", 3 * kChunk, SIZE_MAX / 2 + 1, {0, kChunk}, 2, {0}, 1},
      {"16 Ki offsets, a block at the last", kChunk + 47, 1, {kChunk - 1}, 1, {kChunk - 1}, 1},
      {"alignment 8 leaves out the block at 500", 1024, 8, {8, 500, 600}, 3, {8, 600}, 2},
      {"alignment 4 takes it", 1024, 4, {8, 500, 600}, 3, {8, 500, 600}, 3},
      {"alignment 24 past the first chunk",
       40000,
       24,
       {24, 16392, 18004, 24000},
       4,
       {24, 16392, 24000},
       3},
  };
  size_t c, i;
  int at_start;
  /* Each image ends where an unreadable page begins, then begins where one ends. */
  for (at_start = 0; at_start < 2; ++at_start)
    for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
      void* mapping;
      /* 99 is a value no case expects, so a count that was never written is noticed. */
      size_t mapped, count = 99;
      kyv_error error = {"stale", 7};
      /* The largest size_t as `stop_after` lets the search run to its end. */
      found_blocks found = {{0}, 0, (size_t)-1};
      unsigned char* image = guarded(cases[c].length, at_start, &mapping, &mapped);
      for (i = 0; i < cases[c].planted_count; ++i) {
        unsigned char* block = image + cases[c].planted[i];
        /* Only the bytes from the block to the image's end are offered, as the bounds check needs. */
        const size_t room = cases[c].length - cases[c].planted[i];
        EXPECT(use->open(block, room, kType, 48, &error), KYV_OK, NULL, 0);
        EXPECT(use->close(block, room, 0, &error), KYV_OK, NULL, 0);
      }
      EXPECT(use->find(image, cases[c].length, cases[c].alignment, collect, &found, &count, &error),
             KYV_OK, NULL, 0);
      /* The count the library returns must equal the number of calls the visitor received. */
      check(count == cases[c].found_count && found.count == count, cases[c].name, __LINE__);
      /* Bounded by both counts, so a search that found too little does not compare entries that
         were never filled. */
      for (i = 0; i < cases[c].found_count && i < found.count; ++i) {
        check(found.offsets[i] == cases[c].found[i], cases[c].name, __LINE__);
      }
      release(mapping, mapped);
    }
  {
    /* A visitor answering 0 is called no more; the arguments refused set `found` to 0. */
    kyv_error error = {"stale", 7};
    size_t count = 99;
    found_blocks found = {{0}, 0, 3};
    unsigned char* image = filled(60000, 0);
    /* Six blocks, at 0, 9000 and so on up to 45000. The visitor stops at the third, at 18000, with
       three more still ahead. */
    for (i = 0; i < 6; ++i) {
      EXPECT(use->open(image + i * 9000, 48, kType, 48, &error), KYV_OK, NULL, 0);
      EXPECT(use->close(image + i * 9000, 48, 0, &error), KYV_OK, NULL, 0);
    }
    EXPECT(use->find(image, 60000, 1, collect, &found, &count, &error), KYV_OK, NULL, 0);
    CHECK(count == 3 && found.count == 3 && found.offsets[2] == 18000);
    EXPECT(use->find(NULL, 10, 1, collect, &found, &count, &error), KYV_MISUSE,
           "Invalid parameters: nullptr.", 0);
    CHECK(count == 0);
    /* Set again before each call, since the 0 left by the previous one would hide a count that was
       not written. */
    count = 99;
    EXPECT(use->find(image, 60000, 1, NULL, NULL, &count, &error), KYV_MISUSE,
           "Invalid parameters: nullptr.", 0);
    CHECK(count == 0);
    count = 99;
    /* A null pointer with length 0 is an empty image and succeeds, whereas with length 10 it is
       misuse. */
    EXPECT(use->find(NULL, 0, 1, collect, &found, &count, &error), KYV_OK, NULL, 0);
    CHECK(count == 0);
    free(image);
  }
}

static void run(const functions* chosen) {
  use = chosen;
  open_structure();
  close_structure();
  copy_structure();
  is_structure_valid();
  structure_defect();
  crc32();
  find_structures();
#if !defined(_WIN32)
  /* Its checks of the stamped bytes rely on the program's own clock_gettime, so it is left out on
     Windows. */
  host_failure();
#endif
}

int main(void) {
  /* Filled by position, so the order must follow the members of `functions`. */
  const functions linked = {"linked",
                            kyv_open_structure,
                            kyv_close_structure,
                            kyv_copy_structure,
                            kyv_is_structure_valid,
                            kyv_structure_defect,
                            kyv_defect_text,
                            kyv_crc32,
                            kyv_find_structures};
  run(&linked);
  /* Not part of run(), because it calls the library directly and not through the table. It still
     needs `use` set for reporting. */
  version();
#if defined(_WIN32)
  {
    /* Found by their plain names, as any language's foreign-function interface finds them. */
    HMODULE module = GetModuleHandleA("KyvStructureTools.dll");
    functions found = {"GetProcAddress", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
    if (module == NULL) {
      fprintf(stderr, "KyvStructureTools.dll is not loaded\n");
      return 1;
    }
    /* GetProcAddress returns a generic function pointer. Going through void (*)(void) keeps
       compilers from warning about a cast between unrelated function types. */
    found.open = (kyv_status_t(KYV_CALL*)(void*, size_t, uint32_t, uint32_t, kyv_error*))(
        void (*)(void))GetProcAddress(module, "kyv_open_structure");
    found.close = (kyv_status_t(KYV_CALL*)(void*, size_t, int, kyv_error*))(
        void (*)(void))GetProcAddress(module, "kyv_close_structure");
    found.copy = (kyv_status_t(KYV_CALL*)(void*, size_t, const void*, size_t, kyv_error*))(
        void (*)(void))GetProcAddress(module, "kyv_copy_structure");
    found.valid = (int(KYV_CALL*)(const void*, size_t))(void (*)(void))GetProcAddress(
        module, "kyv_is_structure_valid");
    found.defect = (kyv_defect_t(KYV_CALL*)(const void*, size_t))(void (*)(void))GetProcAddress(
        module, "kyv_structure_defect");
    found.defect_text = (const char*(KYV_CALL*)(kyv_defect_t))(void (*)(void))GetProcAddress(
        module, "kyv_defect_text");
    found.crc32 = (uint32_t(KYV_CALL*)(uint32_t, const void*, size_t))(
        void (*)(void))GetProcAddress(module, "kyv_crc32");
    found.find = (kyv_status_t(KYV_CALL*)(const void*, size_t, size_t, kyv_structure_visitor, void*,
                                          size_t*, kyv_error*))(
        void (*)(void))GetProcAddress(module, "kyv_find_structures");
    /* Checked before run(), which would otherwise call through a null pointer. */
    if (!found.open || !found.close || !found.copy || !found.valid || !found.defect ||
        !found.defect_text || !found.crc32 || !found.find) {
      fprintf(stderr, "GetProcAddress misses a function\n");
      return 1;
    }
    /* Both ways of finding a function must lead to the same address, so the second run tests the
       same library as the first. */
    CHECK(found.open == kyv_open_structure && found.valid == kyv_is_structure_valid);
    run(&found);
  }
#endif
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("C interface: every check passed\n");
  return 0;
}
