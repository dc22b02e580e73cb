// The exported search for blocks inside an image, in C++ and C, over the library's scan.
#include "KyvStructureTools.h"
#include "api/c_status.h"
#include "schema/scan.h"

namespace {

namespace schema = kyv::configuration::schema;

constexpr char kFindNullPointer[] = "Invalid parameters: nullptr.";

// Pairs the caller's function with its context so that both pass through the scan's one context
// pointer. It lives on the calling function's stack, so the pointer is good only until the scan
// returns.
struct CxxVisitor {
  schema::StructureVisitor visit;
  void* context;
};

bool ToCxxVisitor(void* context, kyv::schema::FoundBlock block) {
  const auto& visitor = *static_cast<const CxxVisitor*>(context);
  return visitor.visit(visitor.context, schema::StructureLocation{block.offset, block.size});
}

constexpr char kVisitorThrew[] = "The visitor threw an exception.";

struct CVisitor {
  kyv_structure_visitor visit;
  void* context;
  bool threw = false;
};

// A C visitor written in C++ may throw: whatever it throws ends the search here, so that it
// neither leaves through the C interface nor reads as one of the library's own failures.
bool ToCVisitor(void* context, kyv::schema::FoundBlock block) noexcept {
  auto& visitor = *static_cast<CVisitor*>(context);
  try {
    return visitor.visit(visitor.context, block.offset, block.size) != 0;
  } catch (...) {
    visitor.threw = true;
    return false;
  }
}

}  // namespace

namespace kyv::configuration::schema {

std::size_t FindStructures(const void* image, std::size_t length, StructureSearch search,
                           StructureVisitor visit, void* context) {
  if ((image == nullptr && length > 0) || visit == nullptr) throw Exception(kFindNullPointer, 0);
  CxxVisitor visitor{visit, context};
  return kyv::schema::ScanForBlocks(static_cast<const std::byte*>(image), length,
                                    {search.starts, search.alignment}, ToCxxVisitor, &visitor);
}

std::size_t FindStructures(const void* image, std::size_t length, std::size_t alignment,
                           StructureVisitor visit, void* context) {
  // `starts` is an exclusive limit: length 96 with alignment 8 allows offsets 0, 8, up to 88.
  return FindStructures(image, length, StructureSearch{length, alignment}, visit, context);
}

}  // namespace kyv::configuration::schema

extern "C" {

kyv_status_t KYV_CALL kyv_find_structures(const void* image, size_t length, size_t alignment,
                                          kyv_structure_visitor visit, void* context, size_t* found,
                                          kyv_error* error) {
  if (found != nullptr) *found = 0;
  if ((image == nullptr && length > 0) || visit == nullptr) {
    return kyv::api::Report(error, KYV_MISUSE, kFindNullPointer, 0);
  }
  CVisitor visitor{visit, context};
  const kyv_status status = kyv::api::Guarded(error, [&] {
    const std::size_t count = kyv::schema::ScanForBlocks(
        static_cast<const std::byte*>(image), length, {length, alignment}, ToCVisitor, &visitor);
    if (found != nullptr) *found = count;
  });
  if (status == KYV_OK && visitor.threw) {
    return kyv::api::Report(error, KYV_VISITOR_FAILED, kVisitorThrew, 0);
  }
  return status;
}

}  // extern "C"
