// The compiler table's whole-block producer and consumer: as producer.c, for settings::Whole,
// whose bytes start at offset 0 of the block.
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "whole.h"

using settings::Whole;

// Prints an "M" line with the member's name, offset and size. One macro argument gives all three,
// so the label cannot drift from the member that is measured.
#define AT(m) \
  std::printf("M Whole %s %u %u\n", #m, unsigned(offsetof(Whole, m)), unsigned(sizeof(Whole::m)))
// The cast takes a scoped enumeration as well as an integer: source set to kNetwork prints as 200.
#define VI(m) std::printf("V Whole %s %" PRId64 "\n", #m, std::int64_t(s.m))
#define VF(m) std::printf("V Whole %s %.17g\n", #m, double(s.m))

static void Values(const Whole& s) {
  VI(volume);
  VF(gain);
  VI(serial);
  VI(source);
  std::printf("V Whole name \"%.*s\"\n", int(sizeof s.name), s.name);
}

int main(int argc, char** argv) {
  Whole s;
  // Clears the padding along with the members, so that bytes no assignment below reaches start as
  // zero in the hex dump.
  std::memset(&s, 0, sizeof s);
  if (argc == 4 && std::strcmp(argv[1], "read") == 0) {
    std::FILE* file = std::fopen(argv[3], "rb");
    if (file == nullptr) {
      std::perror(argv[3]);
      return 1;
    }
    if (std::fread(&s, sizeof s, 1, file) != 1) {
      std::fprintf(stderr, "%s: no block of %u bytes\n", argv[3], unsigned(sizeof s));
      return 1;
    }
    Values(s);
    return 0;
  }
  std::printf("S Whole %u %u\n", unsigned(sizeof(Whole)), unsigned(alignof(Whole)));
  AT(volume);
  AT(gain);
  AT(serial);
  AT(source);
  AT(name);
  s.volume = 11;
  s.gain = -3.5;
  s.serial = -42;
  s.source = settings::Source::kNetwork;
  // Fills all three chars and leaves no terminator, which is why Values bounds the print by the
  // array's size.
  std::memcpy(s.name, "abc", 3);
  std::printf("B Whole ");
  for (std::size_t i = 0; i < sizeof s; ++i)
    std::printf("%02x", reinterpret_cast<unsigned char*>(&s)[i]);
  std::printf("\n");
  Values(s);
  return 0;
}
