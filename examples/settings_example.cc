// A producer seals its own structure; a consumer checks the stored bytes and takes a validated
// copy; a damaged copy is refused with an exception.
#include <KyvStructureTools.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace schema = kyv::configuration::schema;

// A structure begins with KyvHeader, continues with its own fields and ends with 8 bytes of room
// for the trailer (size copy and CRC), which CloseStructure writes.
struct Settings {
  KyvHeader header;
  std::uint32_t volume;
  std::uint32_t channels;
  char name[16];
  std::uint8_t trailer[8];
};
static_assert(sizeof(Settings) % 8 == 0, "a valid size is a multiple of StructureAligment");

// The type tells structures apart. With its top bit clear, as here, a block is valid only when it
// also carries the machine identity and a time stamp, which OpenStructure writes.
constexpr unsigned int kSettingsType = 0x00010001;

// Producer: opens the block, fills its fields, seals it with the current time.
void Produce(Settings& settings) {
  schema::OpenStructure(&settings.header, kSettingsType, sizeof settings);
  settings.volume = 11;
  settings.channels = 2;
  std::strncpy(settings.name, "living room", sizeof settings.name - 1);
  schema::CloseStructure(&settings.header, /*updateTimeStamp=*/true);
}

// Consumer: trusts bytes from a file or a peer only after they validate within the length
// received, whatever their size field says, and works on its own copy. CopyStructure validates
// the source again and throws if it is not valid.
bool Consume(const KyvHeader* received, std::size_t length, Settings& mine) {
  if (!schema::IsStructureValid(received, length)) return false;
  schema::OpenStructure(&mine.header, kSettingsType, sizeof mine);
  schema::CopyStructure(&mine.header, received);
  return true;
}

int main() {
  try {
    Settings produced;
    Produce(produced);

    // The bytes as a program stores or sends them, kept aligned for KyvHeader.
    alignas(KyvHeader) unsigned char stored[sizeof(Settings)];
    std::memcpy(stored, &produced, sizeof stored);
    const auto* received = reinterpret_cast<const KyvHeader*>(stored);

    Settings mine;
    if (!Consume(received, sizeof stored, mine)) {
      std::fprintf(stderr, "the stored settings are not valid\n");
      return 1;
    }
    std::printf("%s: volume %u, %u channels, sealed at %lld s\n", mine.name,
                static_cast<unsigned>(mine.volume), static_cast<unsigned>(mine.channels),
                static_cast<long long>(mine.header.timeStamp.seconds));

    // One changed byte breaks the CRC: the copy is refused and `mine` stays as it was.
    stored[offsetof(Settings, volume)] ^= 0x01;
    try {
      schema::CopyStructure(&mine.header, received);
      std::fprintf(stderr, "a damaged block was copied\n");
      return 1;
    } catch (const schema::Exception& error) {  // misuse of an operation, here an invalid source
      std::printf("damaged copy refused: %s\n", error.what());
    }
  } catch (const kyv::Exception& error) {  // every failure of a call, the clock's included
    std::fprintf(stderr, "%s (code %d)\n", error.what(), error.code());
    return 1;
  }
  return 0;
}
