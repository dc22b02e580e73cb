/* A program as Microsoft's toolchain builds it, without a C runtime: compiled by clang for the
   MSVC target, linked by lld-link against KyvStructureTools.lib alone. It seals a block, checks
   it, and returns 0 when every call answered as documented. */
#include <kyv_structure_tools.h>

static int same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

int start(void) {
  static unsigned char block[64];
  static const unsigned char digits[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  kyv_error error;
  if (kyv_crc32(0, digits, sizeof digits) != 0xCBF43926u) return 1;
  if (!same_text(kyv_version(), KYV_VERSION_STRING)) return 2;
  if (kyv_open_structure(block, sizeof block, 0x42u, sizeof block, &error) != KYV_OK) return 3;
  if (kyv_close_structure(block, sizeof block, 1, &error) != KYV_OK) return 4;
  if (kyv_is_structure_valid(block, sizeof block) != 1) return 5;
  block[40] ^= 1u;
  if (kyv_structure_defect(block, sizeof block) == KYV_DEFECT_NONE) return 6;
  return 0;
}
