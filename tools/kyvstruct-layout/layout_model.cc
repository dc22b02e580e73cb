/*
 * Turns a structure's members, already placed at block offsets, into the JSON of a layout file.
 * FinishLayout settles the block's size, takes the trailer's members out of a whole block and
 * passes the rest to Assemble. There PlaceBitFields must run first, because a storage unit can
 * begin before and end after the bits it holds, and both the sort by offset and the padding depend
 * on the final ranges. Byte ranges are half-open throughout, and what a layout cannot express
 * leaves through Refuse as an exception.
 */
#include "layout_model.h"

#include <algorithm>

#include "clang_session.h"

namespace kyv::layout {

void Refuse(const std::string& path, const std::string& reason) {
  throw LayoutError(path + ": " + reason);
}

void RefuseWithoutHeader(const std::string& path) {
  Refuse(path,
         "the first member is not the library's KyvHeader (from KyvStructureTools.h): "
         "a whole block begins with one; a payload structure needs --payload");
}

std::uint64_t IntegerBits(std::uint64_t size, const std::string& path) {
  const std::uint64_t bits = size * 8;
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64) {
    Refuse(path, "an integer of " + std::to_string(bits) +
                     " bits: a layout knows integers of 8, 16, 32 and 64 bits");
  }
  return bits;
}

namespace {

bool Overlaps(std::uint64_t begin, std::uint64_t end, std::uint64_t otherBegin,
              std::uint64_t otherEnd) {
  return begin < otherEnd && otherBegin < end;
}

// Bit-fields that share a storage unit, and the bytes their bits take.
struct Group {
  // Indexes into the member vector; they hold because that vector is not reordered until the units
  // are placed.
  std::vector<std::size_t> members;
  std::uint64_t begin;
  std::uint64_t end;
};

// Gives each group the narrowest unit of 8 to 64 bits that holds its bits inside [begin, end),
// clear of the other members and of the other groups' bytes. Returns the first group that finds
// none, and changes nothing then.
std::optional<std::size_t> PlaceGroups(const std::vector<Group>& groups,
                                       std::vector<Member>& members, std::uint64_t begin,
                                       std::uint64_t end, bool isUnion) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> others;
  if (!isUnion) {
    for (const Member& member : members) {
      if (!member.bitField) others.emplace_back(member.begin, member.end);
    }
  }
  // An entry starts as the bytes the group's bits take and is replaced by the chosen unit. So an
  // early group cannot claim bytes a later one needs, and a later one keeps clear of units already
  // given out.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> units;
  for (const Group& group : groups) units.emplace_back(group.begin, group.end);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Group& group = groups[g];
    auto clear = [&](std::uint64_t start, std::uint64_t stop) {
      if (isUnion) return true;
      for (const auto& [from, to] : others) {
        if (Overlaps(start, stop, from, to)) return false;
      }
      for (std::size_t u = 0; u < units.size(); ++u) {
        if (u != g && Overlaps(start, stop, units[u].first, units[u].second)) return false;
      }
      return true;
    };
    std::optional<std::uint64_t> unitBegin;
    std::uint64_t unitBytes = 0;
    for (const std::uint64_t bytes : {1u, 2u, 4u, 8u}) {
      if (bytes < group.end - group.begin) continue;
      // The unit must reach the group's end, which bounds how early it can start. Bits in bytes 45
      // to 47 have end 48, so a 4-byte unit may start at 45 or 44; if the structure also ends at
      // 48, only 44 fits.
      const std::uint64_t lowest = std::max(group.end >= bytes ? group.end - bytes : 0, begin);
      // Tries the group's own first byte, then earlier ones. The decrement follows the comparison,
      // so the last start tried is `lowest` itself, even when that is 0.
      for (std::uint64_t start = group.begin + 1; !unitBegin && start-- > lowest;) {
        if (start + bytes <= end && clear(start, start + bytes)) unitBegin = start;
      }
      if (unitBegin) {
        unitBytes = bytes;
        break;
      }
    }
    if (!unitBegin) return g;
    units[g] = {*unitBegin, *unitBegin + unitBytes};
  }
  // Members are written only once every group has a unit, since a failed attempt is repeated after
  // a merge. Ten bits at position 330 take bytes 41 and 42; in a 2-byte unit at 41 they get bits
  // 16 and bit_offset 330 - 328 = 2.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::size_t i : groups[g].members) {
      Member& member = members[i];
      member.begin = units[g].first;
      member.end = units[g].second;
      member.description["bits"] = (member.end - member.begin) * 8;
      member.description["bit_offset"] = member.bitPosition - member.begin * 8;
      member.description["bit_width"] = member.bitWidth;
    }
  }
  return std::nullopt;
}

// Gives every bit-field its storage unit: the bit-fields whose bits share a byte share one unit.
// In a union every bit-field is a member of its own.
void PlaceBitFields(std::vector<Member>& members, std::uint64_t begin, std::uint64_t end,
                    bool isUnion) {
  std::vector<std::size_t> bitFields;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].bitField) bitFields.push_back(i);
  }
  // Order by bit position lets the grouping below compare a bit-field with the last group alone.
  std::stable_sort(bitFields.begin(), bitFields.end(), [&](std::size_t a, std::size_t b) {
    return members[a].bitPosition < members[b].bitPosition;
  });
  std::vector<Group> groups;
  for (const std::size_t i : bitFields) {
    if (!isUnion && !groups.empty() && members[i].begin < groups.back().end) {
      groups.back().members.push_back(i);
      groups.back().end = std::max(groups.back().end, members[i].end);
    } else {
      groups.push_back(Group{{i}, members[i].begin, members[i].end});
    }
  }
  // Where a group finds no unit of its own (a wide bit-field squeezed between others), it shares
  // one with its neighbour.
  for (;;) {
    const std::optional<std::size_t> failed = PlaceGroups(groups, members, begin, end, isUnion);
    if (!failed) return;
    if (isUnion || groups.size() == 1) {
      const Group& group = groups[*failed];
      Refuse(members[group.members.front()].path,
             "its bits take bytes " + std::to_string(group.begin) + " to " +
                 std::to_string(group.end - 1) +
                 " of the block: no 8-, 16-, 32- or 64-bit unit there holds them");
    }
    // The failed group joins the next one, or the previous one if it is the last. A merge leaves
    // one group fewer, so the loop ends in a placement or in the refusal above.
    const std::size_t low = *failed + 1 < groups.size() ? *failed : *failed - 1;
    Group& merged = groups[low];
    merged.members.insert(merged.members.end(), groups[low + 1].members.begin(),
                          groups[low + 1].members.end());
    merged.end = std::max(merged.end, groups[low + 1].end);
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(low + 1));
  }
}

Json Padding(std::uint64_t offset, std::uint64_t size) {
  Json padding;
  padding["name"] = nullptr;
  padding["offset"] = offset;
  padding["kind"] = "padding";
  padding["size"] = size;
  return padding;
}

}  // namespace

std::vector<Json> Assemble(std::vector<Member> members, std::uint64_t begin, std::uint64_t unitEnd,
                           std::uint64_t end, bool isUnion) {
  PlaceBitFields(members, begin, unitEnd, isUnion);
  // Bit-fields in one unit now share a begin, as union members may; the stable sort keeps those in
  // the order they came in.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.begin < b.begin; });
  std::vector<Json> fields;
  std::uint64_t covered = begin;
  for (Member& member : members) {
    if (member.begin < begin || member.end > end) {
      Refuse(member.path, "lies outside its structure's bytes");
    }
    if (!isUnion && member.begin > covered)
      fields.push_back(Padding(covered, member.begin - covered));
    Json field;
    field["name"] = member.name;
    field["offset"] = member.begin;
    for (auto& [key, value] : member.description.items()) field[key] = std::move(value);
    fields.push_back(std::move(field));
    // The furthest end so far, not the latest: a short union member may follow a longer one, and
    // the padding at the end is counted from the longest.
    covered = std::max(covered, member.end);
  }
  if (covered < end) fields.push_back(Padding(covered, end - covered));
  return fields;
}

Json FinishLayout(const LayoutRequest& request, std::vector<Member> members,
                  std::uint64_t recordSize, std::uint64_t alignment) {
  const std::string& path = request.name;
  std::uint64_t size = 0;
  std::uint64_t unitEnd = 0;
  if (request.payload) {
    if (alignment > kBlockAlignment) {
      Refuse(path, "aligned to " + std::to_string(alignment) +
                       " bytes: after the 40-byte header it would not begin at offset 40");
    }
    // A payload of 13 bytes is rounded up to 16, giving 40 + 16 + 8 = 64. Bit-field units stop at
    // 53, where the structure itself ends, and bytes 53 to 55 are left to padding.
    size = kHeaderSize + (recordSize + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment +
           kTrailerSize;
    unitEnd = kHeaderSize + recordSize;
  } else {
    size = recordSize;
    if (size < kHeaderSize + kTrailerSize || size % kBlockAlignment != 0) {
      Refuse(path, "its size " + std::to_string(size) +
                       " is no block's: a block is at least 48 bytes and a multiple of 8");
    }
    // The last 8 bytes are the trailer's room, whatever the members there are called; they
    // must fill it, so that a forgotten trailer member does not drop a field silently.
    const std::uint64_t trailer = size - kTrailerSize;
    const std::string room = "the trailer's 8 bytes at offset " + std::to_string(trailer) +
                             ": a block's structure ends with 8 bytes of room for the trailer";
    std::uint64_t filled = 0;
    for (const Member& member : members) {
      if (member.begin < trailer && member.end > trailer) {
        Refuse(member.path, "reaches into " + room);
      }
      if (member.begin >= trailer) filled += member.end - member.begin;
    }
    // A second pass, because the total is known only after the first. At size 64, 4-byte members
    // at 56 and 60 fill the room together and are accepted; a 4-byte member alone there is
    // refused.
    for (const Member& member : members) {
      if (member.begin >= trailer && filled != kTrailerSize) Refuse(member.path, "lies in " + room);
    }
    // Assemble is given a range that ends at the trailer and would refuse these members as lying
    // outside it.
    std::erase_if(members, [&](const Member& member) { return member.begin >= trailer; });
    unitEnd = trailer;
  }
  if (size > UINT32_MAX) Refuse(path, "a block of " + std::to_string(size) + " bytes: above 4 GiB");

  Json layout;
  layout["format"] = "kyvstruct-layout";
  layout["version"] = 1;
  layout["name"] = request.name;
  if (request.type) layout["type"] = *request.type;
  layout["size"] = size;
  layout["abi"] = request.abi;
  layout["fields"] = Assemble(std::move(members), kHeaderSize, unitEnd, size - kTrailerSize, false);
  return layout;
}

// With `plainChar` the innermost dimension is used up as the text's length and `element` is not
// called: char[3][16] becomes text of length 16, count 3, size 48. An array [2][3] of 4-byte
// integers keeps both dimensions, so count is the list [2, 3] and size is 24. A plain char without
// dimensions goes to `element`.
Json DescribeArrays(std::vector<std::uint64_t> dimensions, bool plainChar, std::uint64_t& size,
                    const std::function<Json(std::uint64_t& elementSize)>& element) {
  Json description;
  std::uint64_t elementSize = 0;
  if (!dimensions.empty() && plainChar) {
    elementSize = dimensions.back();
    dimensions.pop_back();
    description["kind"] = "text";
    description["length"] = elementSize;
  } else {
    description = element(elementSize);
  }
  size = elementSize;
  for (const std::uint64_t count : dimensions) size *= count;
  if (dimensions.size() == 1) {
    description["count"] = dimensions.front();
  } else if (dimensions.size() > 1) {
    description["count"] = dimensions;
  }
  return description;
}

}  // namespace kyv::layout
