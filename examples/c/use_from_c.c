/* examples/c/use_from_c.c: seal a block, then judge bytes by the length received. */
#include <kyv_structure_tools.h>
#include <stdio.h>

int main(void) {
  unsigned char block[64];
  kyv_error error;
  if (kyv_open_structure(block, sizeof block, 0x42u, sizeof block, &error) != KYV_OK ||
      kyv_close_structure(block, sizeof block, 1, &error) != KYV_OK) {
    fprintf(stderr, "%s (%d)\n", error.message, error.code);
    return 1;
  }
  /* Bytes from elsewhere: 1 only for a valid block within the `length` bytes. */
  const unsigned char* received = block;
  size_t length = sizeof block;
  printf("whole block: %d\n", kyv_is_structure_valid(received, length));
  /* Fewer bytes than the size field states: 0, and nothing past them is read. */
  printf("first 56 bytes: %d\n", kyv_is_structure_valid(received, 56));
  return 0;
}
