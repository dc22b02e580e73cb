// The commands for blocks inside larger images: scan finds them, extract takes one out, and check
// and inspect look at the one at an offset.
#ifndef KYV_TOOLS_KYVSTRUCT_SCAN_COMMAND_H_
#define KYV_TOOLS_KYVSTRUCT_SCAN_COMMAND_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "block_file.h"
#include "image_file.h"

namespace kyv::kyvstruct {

// One line per valid block of each image (with `json`, one JSON object per line), searched at
// the offsets that are multiples of `alignment`, written as found. `jobs` threads search pieces
// of the images at once; the output is the same, in the same order, for any number of jobs.
// Exit status 0 when any block was found, 1 when none was, 2 when any image failed (each failure
// reported, naming the image). A failure of the output, and an interrupt, end the command: they
// are thrown.
int ScanImages(const std::vector<std::string>& images, bool json, std::size_t alignment,
               unsigned jobs);

// Writes the payload (with `wholeBlock`, the whole block) of the valid block at `offset` of
// `file` to `out` through the tool's write path, or to standard output for "-" or a name of it
// (/dev/stdout). The bytes written are those judged: a file that changes meanwhile leaves a file
// `out` as it was, and makes the output to standard output a failure. `out` is never `file`. An
// invalid block is refused with exit status 1 and its reason.
int Extract(const std::string& file, std::uint64_t offset, bool wholeBlock, const std::string& out);

// The facts of the block at `offset` of the image, as check and inspect show them: the block may
// end anywhere within the image.
BlockFacts ExamineBlockAt(const ImageFile& image, std::uint64_t offset);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_SCAN_COMMAND_H_
