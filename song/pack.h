#pragma once
// The compact form in which the Windows player carries its song: a
// general-purpose LZ77 compressor whose literals, match lengths and
// distances are coded bit by bit with an adaptive binary range coder. The
// packer runs at build time; the player only unpacks, with a few hundred
// bytes of code.
//
// Packed data: u32 unpacked size (little-endian), then the range coder's
// bytes. The coded stream is a sequence of tokens until the unpacked size is
// reached: a literal byte, a match (a length of 3 or more and a distance),
// or a repeat match (a length of 2 or more at the last match's distance).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvanelle {

constexpr size_t kPackHeaderBytes = 4;

// The size of the data `packed` unpacks to, or 0 when it is too short to
// say.
size_t UnpackedSize(const uint8_t* packed, size_t size);

// Unpacks `packed` into `out`, which holds exactly UnpackedSize() bytes.
// False when the packed data is damaged: it never reads or writes outside
// the two buffers, whatever it is given.
bool Unpack(const uint8_t* packed, size_t size, uint8_t* out, size_t outSize);

// Packs `size` bytes (at most 4 GiB - 1).
std::vector<uint8_t> Pack(const uint8_t* data, size_t size);

}  // namespace corvanelle
