// The tool's layout reader on arbitrary text: it accepts or refuses with a LayoutError, never
// anything else. A layout it accepts keeps every field inside the payload; on a block of its
// size, of bytes the input chooses, its fields read, show and write back without a fault, and
// the values written back read as the values read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "block_rules.h"
#include "layout_file.h"
#include "value_text.h"

namespace {

namespace tool = kyv::kyvstruct;

[[noreturn]] void Fail(const char* what, std::size_t length) {
  kyv::fuzz::Fail("layout fuzzer", what, length);
}

// Blocks larger than this are not filled: reading a few kilobytes shows every path.
constexpr std::uint32_t kLargestBlockFilled = 4096;

void CheckInside(const std::vector<tool::LayoutField>& fields, std::uint64_t start,
                 std::uint64_t end, std::size_t length) {
  for (const tool::LayoutField& field : fields) {
    const std::uint64_t extent = field.isBitField() ? field.bits / 8 : field.extent();
    if (field.offset < start || field.offset + extent > end) Fail("a field lies outside", length);
    if (field.isBitField() && field.bitOffset + field.bitWidth > field.bits) {
      Fail("a bit-field lies outside its unit", length);
    }
    CheckInside(field.fields, field.offset, field.offset + std::uint64_t{field.elementSize},
                length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  const std::string_view text(reinterpret_cast<const char*>(data), length);
  tool::Layout layout;
  try {
    layout = tool::ParseLayout(text);
  } catch (const tool::LayoutError& error) {
    if (std::string_view(error.what()).empty()) Fail("a refusal without a reason", length);
    return 0;
  }
  if (layout.size < 48 || layout.size % 8 != 0) Fail("a block size the library refuses", length);
  CheckInside(layout.fields, 40, layout.size - 8, length);
  if (layout.size > kLargestBlockFilled) return 0;

  std::vector<std::byte> block(layout.size);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<std::byte>(length == 0 ? i : data[i % length] ^ (i * 131));
  }
  try {
    const nlohmann::ordered_json values = tool::ReadFields(layout, block.data());
    (void)values.dump();  // every text in it must be UTF-8
    (void)tool::FieldsText(layout, block.data());
    (void)tool::HexView(layout, block.data(), true);
    for (const tool::LayoutField& field : layout.fields) {
      if (field.kind == tool::FieldKind::kPadding) continue;
      const tool::FieldPlace place = tool::FindField(layout, field.name);
      if (tool::ReadValue(place, block.data()) != values[field.name]) {
        Fail("a field read by its path differs", length);
      }
    }
    std::vector<std::byte> rewritten = block;
    tool::WriteFields(layout, nlohmann::ordered_json::parse(values.dump()), rewritten.data());
    if (tool::ReadFields(layout, rewritten.data()) != values) {
      Fail("values written back read differently", length);
    }
    // Bytes before and after the payload are no field's.
    if (!std::equal(block.begin(), block.begin() + 40, rewritten.begin()) ||
        !std::equal(block.end() - 8, block.end(), rewritten.begin() + layout.size - 8)) {
      Fail("writing fields changed the header or the trailer", length);
    }
  } catch (const std::exception& error) {
    Fail(error.what(), length);
  }
  return 0;
}
