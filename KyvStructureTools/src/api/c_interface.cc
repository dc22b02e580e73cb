// The C interface: the C++ operations behind a bounds check, with their exceptions as statuses.
// A null pointer goes on to the C++ operation, which refuses it with its own message.
#include "KyvStructureTools.h"
#include "api/c_status.h"
#include "schema/layout.h"

namespace {

namespace schema = kyv::configuration::schema;

// How much of a block's header an operation reads before its own checks: the size field for
// sealing, size and type for copying.
constexpr std::size_t kSizeFieldEnd = kyv::schema::kSizeOffset + 4;
constexpr std::size_t kTypeFieldEnd = kyv::schema::kTypeOffset + 4;

// Whether the `capacity` bytes at `block` (not null) hold its first `fieldsRead` bytes and the
// size it states.
bool Holds(const void* block, std::size_t capacity, std::size_t fieldsRead) noexcept {
  return kyv::schema::FitsIn(static_cast<const std::byte*>(block), capacity, fieldsRead);
}

kyv_status OutOfBounds(kyv_error* error) noexcept {
  return kyv::schema::Report(error, KYV_OUT_OF_BOUNDS, kyv::schema::kOutOfBoundsMessage, 0);
}

}  // namespace

extern "C" {

kyv_status KYV_CALL kyv_open_structure(void* block, size_t capacity, uint32_t type, uint32_t size,
                                       kyv_error* error) {
  if (block != nullptr && size > capacity) return OutOfBounds(error);
  return kyv::schema::Guarded(
      error, [&] { schema::OpenStructure(static_cast<KyvHeader*>(block), type, size); });
}

kyv_status KYV_CALL kyv_close_structure(void* block, size_t capacity, int update_time_stamp,
                                        kyv_error* error) {
  if (block != nullptr && !Holds(block, capacity, kSizeFieldEnd)) return OutOfBounds(error);
  return kyv::schema::Guarded(error, [&] {
    schema::CloseStructure(static_cast<KyvHeader*>(block), update_time_stamp != 0);
  });
}

kyv_status KYV_CALL kyv_copy_structure(void* destination, size_t destination_capacity,
                                       const void* source, size_t source_length, kyv_error* error) {
  if (destination != nullptr && source != nullptr &&
      (!Holds(destination, destination_capacity, kTypeFieldEnd) ||
       !Holds(source, source_length, kTypeFieldEnd))) {
    return OutOfBounds(error);
  }
  return kyv::schema::Guarded(error, [&] {
    schema::CopyStructure(static_cast<KyvHeader*>(destination),
                          static_cast<const KyvHeader*>(source));
  });
}

int KYV_CALL kyv_is_structure_valid(const void* block, size_t length) {
  return schema::IsStructureValid(static_cast<const KyvHeader*>(block), length) ? 1 : 0;
}

}  // extern "C"
