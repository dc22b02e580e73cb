// examples/minimal_example.cc: a producer seals a structure, a consumer takes a validated copy.
#include <KyvStructureTools.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace schema = kyv::configuration::schema;

struct Settings {  // a caller's structure: header, own fields, room for the trailer
  KyvHeader header;
  std::uint32_t volume;
  std::uint32_t channels;
  std::uint8_t trailer[8];
};
constexpr unsigned int kSettingsType = 0x42;

int main() {
  try {
    // Producer
    Settings settings;
    schema::OpenStructure(&settings.header, kSettingsType, sizeof settings);
    settings.volume = 11;
    settings.channels = 2;
    schema::CloseStructure(&settings.header, /*updateTimeStamp=*/true);

    // Consumer, given `length` bytes from elsewhere (here the producer's): the size field is
    // checked against the length before any other byte is read, so a forged size cannot make
    // validation read past them.
    const KyvHeader* received = &settings.header;
    const std::size_t length = sizeof settings;
    if (!schema::IsStructureValid(received, length)) return 1;
    Settings mine;
    schema::OpenStructure(&mine.header, kSettingsType, sizeof mine);
    schema::CopyStructure(&mine.header, received);  // validates, copies, re-seals
    std::printf("volume %u, %u channels\n", static_cast<unsigned>(mine.volume),
                static_cast<unsigned>(mine.channels));
  } catch (const kyv::Exception& error) {  // every failure of a call
    std::fprintf(stderr, "%s (%d)\n", error.what(), error.code());
    return 1;
  }
  return 0;
}
