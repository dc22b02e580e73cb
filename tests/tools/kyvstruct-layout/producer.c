/* Producer and consumer of the compiler table: prints where the compiler put every member of the
 * table's structures, fills them with known values and prints their bytes and values; with
 * "read STRUCT FILE" prints the values of the structure whose bytes are at offset 40 of FILE. */
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "table.h"

/* The S, M, F, B and V letters tell the line kinds apart: size and alignment, member, bit-field,
   bytes, value. The casts to unsigned match %u, since size_t may be wider. */
#define SIZE(S) printf("S %s %u %u\n", #S, (unsigned)sizeof(struct S), (unsigned)_Alignof(struct S))
/* The member is printed as spelled in the call, so table[2].value works as a name of its own. The
   null pointer is never followed, because sizeof only looks at the type. offsetof cannot take a
   bit-field, which is why BITS exists. */
#define AT(S, m)                                                     \
  printf("M %s %s %u %u\n", #S, #m, (unsigned)offsetof(struct S, m), \
         (unsigned)sizeof(((struct S*)0)->m))
/* A bit-field's position: the bits that setting it to all ones sets. */
#define BITS(S, m)                                                 \
  do {                                                             \
    struct S probe;                                                \
    memset(&probe, 0, sizeof probe);                               \
    probe.m = -1;                                                  \
    PrintBits(#S, #m, (const unsigned char*)&probe, sizeof probe); \
  } while (0)
/* Widening to 64 bits lets one format serve each narrower type and keeps the sign; unsigned
   members go through VU instead, so that large values do not turn negative. */
#define VI(S, s, m) printf("V %s %s %" PRId64 "\n", #S, #m, (int64_t)(s)->m)
#define VU(S, s, m) printf("V %s %s %" PRIu64 "\n", #S, #m, (uint64_t)(s)->m)
/* Seventeen significant digits are enough to read an IEEE double back exactly. A float is widened
   first, so 0.1f prints as 0.10000000149011612. */
#define VF(S, s, m) printf("V %s %s %.17g\n", #S, #m, (double)(s)->m)
/* The precision stops the print at the member's size, so text that fills it without a terminator
   is not read past its end. The member must be an array, as sizeof a pointer would give the wrong
   bound. */
#define VT(S, s, m) printf("V %s %s \"%.*s\"\n", #S, #m, (int)sizeof((s)->m), (s)->m)

/* Bits are numbered from the lowest bit of the first byte: bit i is bit i % 8 of byte i / 8. Bytes
   C0 03 have bits 6 to 9 set and give first 6, width 4. The width is a count of set bits, so it
   describes a field only when they are adjacent in this numbering; with none set both figures are
   0. */
static void PrintBits(const char* s, const char* m, const unsigned char* bytes, size_t size) {
  unsigned first = 0, width = 0;
  int found = 0;
  for (size_t i = 0; i < size * 8; ++i) {
    if (bytes[i / 8] >> (i % 8) & 1) {
      if (!found) first = (unsigned)i;
      found = 1;
      ++width;
    }
  }
  printf("F %s %s %u %u\n", s, m, first, width);
}

/* Bytes come out in address order, padding included, so the line shows the machine's byte order
   too. */
static void PrintBytes(const char* s, const void* data, size_t size) {
  printf("B %s ", s);
  for (size_t i = 0; i < size; ++i) printf("%02x", ((const unsigned char*)data)[i]);
  printf("\n");
}

static void PlaceScalars(void) {
  SIZE(Scalars);
  AT(Scalars, u8);
  AT(Scalars, u64);
  AT(Scalars, i8);
  AT(Scalars, i64);
  AT(Scalars, u16);
  AT(Scalars, i16);
  AT(Scalars, u32);
  AT(Scalars, i32);
  AT(Scalars, flag);
  AT(Scalars, ratio);
  AT(Scalars, scale);
  AT(Scalars, label);
  AT(Scalars, letter);
}
/* Most numbers sit near the limits of their types, so a reader with the wrong signedness gets
   another value: 250 becomes -6 as a signed byte, and 65000 becomes -536 in 16 bits. */
static void FillScalars(struct Scalars* s) {
  s->u8 = 250;
  s->u64 = UINT64_C(18446744073709551615);
  s->i8 = -100;
  /* The minimum is built by subtraction because 9223372036854775808 does not fit int64_t before
     the minus sign is applied. */
  s->i64 = INT64_C(-9223372036854775807) - 1;
  s->u16 = 65000;
  s->i16 = -32000;
  s->u32 = 4000000000u;
  s->i32 = -2000000000;
  s->flag = true;
  s->ratio = 0.1f;
  s->scale = -1234.5e-7;
  /* Needs room for seven characters and the terminator; anything after them keeps the zeros of the
     memset in PRODUCE. */
  strcpy(s->label, "kitchen");
  s->letter = (char)0xC8; /* negative where char is signed */
}
static void ValuesScalars(const struct Scalars* s) {
  VU(Scalars, s, u8);
  VU(Scalars, s, u64);
  VI(Scalars, s, i8);
  VI(Scalars, s, i64);
  VU(Scalars, s, u16);
  VI(Scalars, s, i16);
  VU(Scalars, s, u32);
  VI(Scalars, s, i32);
  VU(Scalars, s, flag);
  VF(Scalars, s, ratio);
  VF(Scalars, s, scale);
  VT(Scalars, s, label);
  /* Prints -56 where char is signed and 200 where it is not, so this line may differ between
     platforms. */
  VI(Scalars, s, letter);
}

/* Placing an element beside its array reveals the stride and the order of the dimensions, which
   the array's own offset and size do not. */
static void PlaceArrays(void) {
  SIZE(Arrays);
  AT(Arrays, bytes);
  AT(Arrays, bytes[4]);
  AT(Arrays, grid);
  AT(Arrays, grid[1][2]);
  AT(Arrays, weights);
  AT(Arrays, weights[2]);
  AT(Arrays, names);
  AT(Arrays, names[2]);
  AT(Arrays, switches);
  AT(Arrays, switches[1]);
  AT(Arrays, cube);
  AT(Arrays, cube[1][0][1]);
}
static void FillArrays(struct Arrays* s) {
  for (int i = 0; i < 5; ++i) s->bytes[i] = (uint8_t)(200 + i);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) s->grid[i][j] = (int16_t)(-100 * i + j);
  s->weights[0] = 0.5;
  s->weights[1] = -2.25;
  s->weights[2] = 1e300;
  strcpy(s->names[0], "alpha");
  strcpy(s->names[1], "beta");
  strcpy(s->names[2], "gamma");
  /* switches[1] is not set here, yet ValuesArrays prints it: its 0 comes from the memset in
     PRODUCE. */
  s->switches[0] = true;
  s->switches[2] = true;
  /* Splits i into three binary indices, last one fastest: i = 5 goes to cube[1][0][1] as 5000007,
     and i = 2 to cube[0][1][0] as 2000007. */
  for (int i = 0; i < 8; ++i) s->cube[i / 4][i / 2 % 2][i % 2] = 1000000u * (unsigned)i + 7;
}
static void ValuesArrays(const struct Arrays* s) {
  VU(Arrays, s, bytes[0]);
  VU(Arrays, s, bytes[4]);
  VI(Arrays, s, grid[0][1]);
  VI(Arrays, s, grid[1][2]);
  VF(Arrays, s, weights[1]);
  VF(Arrays, s, weights[2]);
  VT(Arrays, s, names[0]);
  VT(Arrays, s, names[2]);
  VU(Arrays, s, switches[0]);
  VU(Arrays, s, switches[1]);
  VU(Arrays, s, cube[1][0][1]);
  VU(Arrays, s, cube[0][1][0]);
}

static void PlaceNested(void) {
  SIZE(Nested);
  AT(Nested, count);
  AT(Nested, table);
  AT(Nested, table[2].value);
  AT(Nested, point);
  AT(Nested, point.y);
  AT(Nested, ax);
  AT(Nested, ay);
  AT(Nested, last);
}
static void FillNested(struct Nested* s) {
  s->count = 3;
  for (int i = 0; i < 3; ++i) {
    s->table[i].id = (uint8_t)(i + 1);
    /* Gives 0, -1000 and -2000, so a wrong stride shows up in table[2].value. */
    s->table[i].value = -1000 * i;
  }
  s->point.x = 9;
  s->point.y = 3.75;
  s->ax = 17;
  s->ay = 4097;
  s->last = 255;
}
static void ValuesNested(const struct Nested* s) {
  VU(Nested, s, count);
  VU(Nested, s, table[0].id);
  VI(Nested, s, table[2].value);
  VU(Nested, s, point.x);
  VF(Nested, s, point.y);
  VU(Nested, s, ax);
  VU(Nested, s, ay);
  VU(Nested, s, last);
}

static void PlaceUnions(void) {
  SIZE(Unions);
  AT(Unions, tag);
  AT(Unions, number);
  AT(Unions, number.raw);
  AT(Unions, many[1]);
  AT(Unions, many[1].f);
  AT(Unions, either);
  AT(Unions, either.pair.value);
  AT(Unions, either.whole);
}
static void FillUnions(struct Unions* s) {
  s->tag = 2;
  s->number.i = -5;
  s->many[0].f = 2.5f;
  s->many[1].i = 123456;
  s->either.whole = UINT64_C(0x0102030405060708);
}
/* number.raw and either.pair are read though FillUnions wrote other members, so they show the
   stored bytes reinterpreted and depend on byte order. A one-byte id at the start of either would
   read 8 on a little-endian machine and 1 on a big-endian one. */
static void ValuesUnions(const struct Unions* s) {
  VU(Unions, s, tag);
  VI(Unions, s, number.i);
  VU(Unions, s, number.raw[0]);
  VF(Unions, s, many[0].f);
  VI(Unions, s, many[1].i);
  VU(Unions, s, either.whole);
  VU(Unions, s, either.pair.id);
}

/* The sizes matter here because C leaves the integer type behind an enum to the compiler. */
static void PlaceEnums(void) {
  SIZE(Enums);
  AT(Enums, a);
  AT(Enums, mode);
  AT(Enums, level);
  AT(Enums, modes);
  AT(Enums, modes[1]);
}
static void FillEnums(struct Enums* s) {
  s->a = 1;
  s->mode = MODE_FULL;
  s->level = LEVEL_LOW;
  s->modes[0] = MODE_ECO;
  s->modes[1] = MODE_OFF;
}
static void ValuesEnums(const struct Enums* s) {
  VI(Enums, s, a);
  VI(Enums, s, mode);
  VI(Enums, s, level);
  VI(Enums, s, modes[0]);
  VI(Enums, s, modes[1]);
}

/* d is placed in bytes by AT, while its neighbours are placed in bits from the start of the
   structure by BITS. */
static void PlaceBits(void) {
  SIZE(Bits);
  BITS(Bits, a);
  BITS(Bits, b);
  BITS(Bits, c);
  AT(Bits, d);
  BITS(Bits, e);
  BITS(Bits, f);
  BITS(Bits, g);
  BITS(Bits, h);
  BITS(Bits, i);
}
static void FillBits(struct Bits* s) {
  s->a = 5;
  s->b = 100;
  /* Comes back as -7 only if the field is signed and at least four bits wide. */
  s->c = -7;
  s->d = 77;
  s->e = 3;
  s->f = true;
  /* Needs all 40 bits, as the top bit of 0xAB is set; a narrower field would drop the high ones. */
  s->g = UINT64_C(0xABCDE12345);
  s->h = 300;
  s->i = 9;
}
static void ValuesBits(const struct Bits* s) {
  VU(Bits, s, a);
  VU(Bits, s, b);
  VI(Bits, s, c);
  VU(Bits, s, d);
  VU(Bits, s, e);
  VU(Bits, s, f);
  VU(Bits, s, g);
  VU(Bits, s, h);
  VU(Bits, s, i);
}

static void PlacePacked(void) {
  SIZE(Packed);
  AT(Packed, a);
  AT(Packed, b);
  AT(Packed, c);
  AT(Packed, d);
  AT(Packed, pair);
  AT(Packed, pair.value);
}
static void FillPacked(struct Packed* s) {
  s->a = 1;
  s->b = 0xDEADBEEF;
  s->c = 0xBEEF;
  s->d = 6.5;
  s->pair.id = 4;
  s->pair.value = -44;
}
static void ValuesPacked(const struct Packed* s) {
  VU(Packed, s, a);
  VU(Packed, s, b);
  VU(Packed, s, c);
  VF(Packed, s, d);
  VU(Packed, s, pair.id);
  VI(Packed, s, pair.value);
}

static void PlacePack2(void) {
  SIZE(Pack2);
  AT(Pack2, a);
  AT(Pack2, b);
  AT(Pack2, c);
  AT(Pack2, d);
  AT(Pack2, pairs);
  AT(Pack2, pairs[1].value);
}
static void FillPack2(struct Pack2* s) {
  s->a = 2;
  s->b = 123456789;
  s->c = 3;
  /* Sets the top bit alone, which a signed 64-bit reading would turn negative. */
  s->d = UINT64_C(1) << 63;
  s->pairs[0].id = 5;
  s->pairs[1].value = 2147483647;
}
static void ValuesPack2(const struct Pack2* s) {
  VU(Pack2, s, a);
  VU(Pack2, s, b);
  VU(Pack2, s, c);
  VU(Pack2, s, d);
  VU(Pack2, s, pairs[0].id);
  VI(Pack2, s, pairs[1].value);
}

static void PlaceTails(void) {
  SIZE(Tails);
  AT(Tails, d);
  AT(Tails, items);
  AT(Tails, items[1].flag);
  AT(Tails, end);
}
static void FillTails(struct Tails* s) {
  /* Equal to 0.0 in a comparison; only the sign bit in the byte dump and the printed "-0" tell
     them apart. */
  s->d = -0.0;
  s->items[0].n = 1;
  s->items[1].flag = 1;
  s->end = 8;
}
static void ValuesTails(const struct Tails* s) {
  VF(Tails, s, d);
  VU(Tails, s, items[0].n);
  VU(Tails, s, items[1].flag);
  VU(Tails, s, end);
}

/* The single list of structures, in output order. A new name needs a struct of that tag and its
   Place, Fill and Values functions, because the macros below paste those names together. */
#define TABLE(X) \
  X(Scalars) X(Arrays) X(Nested) X(Unions) X(Enums) X(Bits) X(Packed) X(Pack2) X(Tails)

/* The memset must precede the fill, since several Fill functions leave members unset that the byte
   dump still prints. */
#define PRODUCE(S)                \
  {                               \
    struct S s;                   \
    memset(&s, 0, sizeof s);      \
    Place##S();                   \
    Fill##S(&s);                  \
    PrintBytes(#S, &s, sizeof s); \
    Values##S(&s);                \
  }

/* Relies on name, path and file of the enclosing main. The payload is taken as this compiler's own
   layout with no conversion; a short file fails because fread must deliver the whole structure,
   and bytes after it are ignored. */
#define CONSUME(S)                                                                     \
  if (strcmp(name, #S) == 0) {                                                         \
    struct S s;                                                                        \
    if (fseek(file, 40, SEEK_SET) != 0 || fread(&s, sizeof s, 1, file) != 1) {         \
      fprintf(stderr, "%s: no payload of %u bytes at 40\n", path, (unsigned)sizeof s); \
      return 1;                                                                        \
    }                                                                                  \
    Values##S(&s);                                                                     \
    return 0;                                                                          \
  }

int main(int argc, char** argv) {
  /* Any other argument list falls through to producing the full table. */
  if (argc == 4 && strcmp(argv[1], "read") == 0) {
    const char* name = argv[2];
    const char* path = argv[3];
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
      perror(path);
      return 1;
    }
    /* Expands to one test per structure, each returning on a match, so the message below is
       reached only for an unknown name. */
    TABLE(CONSUME)
    fprintf(stderr, "%s: no such structure\n", name);
    return 1;
  }
  TABLE(PRODUCE)
  return 0;
}
