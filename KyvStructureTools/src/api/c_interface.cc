// The C interface: the C++ operations behind a bounds check, with their exceptions as statuses.
// A null pointer goes on to the C++ operation, which refuses it with its own message.
#include <string_view>

#include "KyvStructureTools.h"
#include "api/c_status.h"
#include "crc32/crc32.h"
#include "schema/layout.h"

// The header's version is the project's: a release that changes one must change the other.
static_assert(std::string_view(KYV_VERSION_STRING) == KYV_PROJECT_VERSION);

namespace {

namespace schema = kyv::configuration::schema;

// How much of a block's header an operation reads before its own checks: the size field for
// sealing, size and type for copying.
constexpr std::size_t kSizeFieldEnd = kyv::schema::kSizeOffset + 4;
constexpr std::size_t kTypeFieldEnd = kyv::schema::kTypeOffset + 4;

const std::byte* Bytes(const void* block) noexcept { return static_cast<const std::byte*>(block); }

kyv_status OutOfBounds(kyv_error* error) noexcept {
  return kyv::api::Report(error, KYV_OUT_OF_BOUNDS, kyv::api::kOutOfBoundsMessage, 0);
}

}  // namespace

extern "C" {

kyv_status_t KYV_CALL kyv_open_structure(void* block, size_t capacity, uint32_t type, uint32_t size,
                                         kyv_error* error) {
  if (block != nullptr && size > capacity) return OutOfBounds(error);
  return kyv::api::Guarded(
      error, [&] { schema::OpenStructure(static_cast<KyvHeader*>(block), type, size); });
}

kyv_status_t KYV_CALL kyv_close_structure(void* block, size_t capacity, int update_time_stamp,
                                          kyv_error* error) {
  if (block != nullptr && !kyv::schema::FitsIn(Bytes(block), capacity, kSizeFieldEnd))
    return OutOfBounds(error);
  return kyv::api::Guarded(error, [&] {
    schema::CloseStructure(static_cast<KyvHeader*>(block), update_time_stamp != 0);
  });
}

kyv_status_t KYV_CALL kyv_copy_structure(void* destination, size_t destination_capacity,
                                         const void* source, size_t source_length,
                                         kyv_error* error) {
  if (destination != nullptr && source != nullptr &&
      (!kyv::schema::FitsIn(Bytes(destination), destination_capacity, kTypeFieldEnd) ||
       !kyv::schema::FitsIn(Bytes(source), source_length, kTypeFieldEnd))) {
    return OutOfBounds(error);
  }
  return kyv::api::Guarded(error, [&] {
    schema::CopyStructure(static_cast<KyvHeader*>(destination),
                          static_cast<const KyvHeader*>(source));
  });
}

int KYV_CALL kyv_is_structure_valid(const void* block, size_t length) {
  return schema::IsStructureValid(static_cast<const KyvHeader*>(block), length) ? 1 : 0;
}

kyv_defect_t KYV_CALL kyv_structure_defect(const void* block, size_t length) {
  return static_cast<kyv_defect_t>(
      schema::StructureDefect(static_cast<const KyvHeader*>(block), length));
}

const char* KYV_CALL kyv_defect_text(kyv_defect_t defect) {
  return schema::DefectText(static_cast<schema::Defect>(defect));
}

uint32_t KYV_CALL kyv_crc32(uint32_t crc, const void* data, size_t length) {
  if (data == nullptr) return crc;
  return static_cast<uint32_t>(
      kyv::crc32::ExtendCrc32(kyv::crc32::Crc32{crc}, Bytes(data), length));
}

const char* KYV_CALL kyv_crc32_kernel(void) { return kyv::crc32::ImplementationName(); }

const char* KYV_CALL kyv_version(void) { return KYV_VERSION_STRING; }

}  // extern "C"
