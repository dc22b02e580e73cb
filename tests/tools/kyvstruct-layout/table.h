/* The structures of the compiler table: every kind of field a layout describes, laid out by each
 * compiler and by kyvstruct-layout for the same target. Plain C, so that every compiler takes it;
 * each is a payload structure (kyvstruct-layout --payload). */
#ifndef KYV_LAYOUT_TABLE_H_
#define KYV_LAYOUT_TABLE_H_

#include <stdbool.h>
#include <stdint.h>

/* Every scalar kind; int64_t after a byte is where 32-bit Linux and Windows differ. */
struct Scalars {
  uint8_t u8;
  uint64_t u64;
  int8_t i8;
  int64_t i64;
  uint16_t u16;
  int16_t i16;
  uint32_t u32;
  int32_t i32;
  bool flag;
  float ratio;
  double scale;
  char label[13];
  char letter;
};

/* Fixed arrays, one and two dimensions, text arrays among them. */
struct Arrays {
  uint8_t bytes[5];
  int16_t grid[2][3];
  double weights[3];
  char names[3][7];
  bool switches[3];
  uint32_t cube[2][2][2];
};

struct Pair {
  uint8_t id;
  int32_t value;
};

/* Nested structures, an array of them, an anonymous structure's members in their parent. */
struct Nested {
  uint16_t count;
  struct Pair table[3];
  struct {
    uint8_t x;
    double y;
  } point;
  struct {
    uint8_t ax;
    uint16_t ay;
  };
  uint8_t last;
};

union Number {
  int32_t i;
  float f;
  uint8_t raw[6];
};

/* Unions, alone and in an array, and a union of structures. */
struct Unions {
  uint8_t tag;
  union Number number;
  union Number many[2];
  union {
    struct Pair pair;
    uint64_t whole;
  } either;
};

enum Mode { MODE_OFF, MODE_ECO = 5, MODE_FULL = 300 };
enum Level { LEVEL_LOW = -2, LEVEL_HIGH = 7 };

/* Enumerations with their values; unsigned or signed as each ABI makes them. */
struct Enums {
  uint8_t a;
  enum Mode mode;
  enum Level level;
  enum Mode modes[2];
};

/* Bit-fields: where they share units, where a new unit starts, a signed one, wide ones. */
struct Bits {
  uint32_t a : 3;
  uint32_t b : 7;
  int32_t c : 5;
  uint8_t d;
  uint8_t e : 2;
  bool f : 1;
  uint64_t g : 40;
  uint16_t h : 9;
  int16_t : 0;
  uint16_t i : 4;
};

/* A packed structure: no padding, misaligned members. */
struct __attribute__((packed)) Packed {
  uint8_t a;
  uint32_t b;
  uint16_t c;
  double d;
  struct Pair pair;
};

#pragma pack(push, 2)
/* #pragma pack(2): nothing aligned beyond 2. */
struct Pack2 {
  uint8_t a;
  uint32_t b;
  uint8_t c;
  uint64_t d;
  struct Pair pairs[2];
};
#pragma pack(pop)

/* Tail padding inside an array element, and a structure's own end padding. */
struct Tails {
  double d;
  struct {
    uint32_t n;
    uint8_t flag;
  } items[2];
  uint8_t end;
};

#endif
