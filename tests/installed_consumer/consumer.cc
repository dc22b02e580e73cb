// Seals and validates a block through the installed library, and catches an exception that the
// library throws. Answers 0 when all of it works.
#include <KyvStructureTools.h>

#include <cstdint>
#include <cstdio>

namespace schema = kyv::configuration::schema;

int main() {
  struct {
    KyvHeader header;
    std::uint32_t value;
    std::uint32_t padding;
    std::uint8_t trailer[8];
  } block;
  schema::OpenStructure(&block.header, 0x42, sizeof block);
  block.value = 7;
  schema::CloseStructure(&block.header, true);
  if (!schema::IsStructureValid(&block.header)) {
    std::puts("a sealed block does not validate");
    return 1;
  }
  try {
    schema::OpenStructure(nullptr, 0x42, sizeof block);
  } catch (const kyv::Exception& error) {
    return error.code() == -2 ? 0 : 1;
  }
  std::puts("no exception for a null block");
  return 1;
}
