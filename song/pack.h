#pragma once
// The compact form in which the Windows player carries its song: a
// general-purpose LZ77 compressor whose literals, match lengths and
// distances are coded bit by bit with an adaptive binary range coder. The
// packer runs at build time; the player only unpacks, with a few hundred
// bytes of code.
//
// Packed data: u32 unpacked size, u32 CRC-32 of the unpacked bytes (both
// little-endian), then the range coder's bytes. The coded stream is a sequence of tokens until the unpacked size is
// reached: a literal byte, a match (a length of 3 or more and a distance),
// or a repeat match (a length of 2 or more at the last match's distance).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvanelle {

constexpr size_t kPackHeaderBytes = 8;

// The CRC-32 of `size` bytes (the polynomial of zlib, PNG and Ethernet).
uint32_t Crc32(const uint8_t* data, size_t size);

// The size of the data `packed` unpacks to, or 0 when it is too short to
// say.
size_t UnpackedSize(const uint8_t* packed, size_t size);

// Unpacks `packed` into `out`, which holds exactly UnpackedSize() bytes.
// False when the packed data is damaged: when it does not decode, or
// decodes to bytes other than those it was made from (their CRC-32
// differs). It never reads or writes outside the two buffers, whatever it
// is given.
bool Unpack(const uint8_t* packed, size_t size, uint8_t* out, size_t outSize);

// Packs `size` bytes (at most 4 GiB - 1).
std::vector<uint8_t> Pack(const uint8_t* data, size_t size);

}  // namespace corvanelle
