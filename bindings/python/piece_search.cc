// The C++ interface's piece form of the search, called from the module's C.
#include "piece_search.h"

#include <KyvStructureTools.h>

#include <new>

namespace {

namespace schema = kyv::configuration::schema;

struct Piece {
  kyv_python_batch* batch;
  std::size_t start;
};

// Needs room for one more block on entry, since it stores before it compares; returning false on
// the last free slot ends the search.
bool Append(void* context, const schema::StructureLocation& location) {
  const Piece& piece = *static_cast<const Piece*>(context);
  kyv_python_batch& batch = *piece.batch;
  // The search counts from `image + start`: with start 4096, a location at 64 is stored as 4160.
  batch.items[batch.count++] = {piece.start + location.offset, location.size};
  return batch.count < batch.capacity;
}

kyv_status_t Report(kyv_error* error, kyv_status_t status, const char* message, int code) {
  *error = {message, code};
  return status;
}

}  // namespace

// Runs while the caller has released the GIL, so nothing here may touch a Python object.
extern "C" kyv_status_t kyv_python_search_piece(const unsigned char* image, std::size_t length,
                                                std::size_t start, std::size_t starts,
                                                std::size_t alignment, kyv_python_batch* batch,
                                                kyv_error* error) {
  Piece piece{batch, start};
  try {
    // `starts` limits only where a block may begin; the length reaches the image's end, so a block
    // can run past its piece.
    schema::FindStructures(image + start, length - start,
                           schema::StructureSearch{starts, alignment}, Append, &piece);
  } catch (const schema::Exception& exception) {
    return Report(error, KYV_MISUSE, exception.what(), exception.code());
  } catch (const kyv::Exception& exception) {
    return Report(error, KYV_HOST_FAILURE, exception.what(), exception.code());
  } catch (const std::bad_alloc&) {
    // The library's own text for it, as its C interface gives.
    return Report(error, KYV_OUT_OF_MEMORY, "Out of memory.", 0);
  }
  // Also the status when a full batch ended the search early; the caller detects that by comparing
  // count with capacity.
  return Report(error, KYV_OK, nullptr, 0);
}
