#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace screenshot {

// One zlib stream (RFC 1950) of `data` at libdeflate level `level`, made on two cores: the two
// halves are compressed side by side and joined into one stream, the first half's final block
// turned into an ordinary one and followed by an empty stored block that brings the second half
// to a byte boundary. What a decoder sees is one valid stream; the second half only starts
// without the first half's 32 KiB of history. Empty on any failure (the caller then compresses
// on one core).
std::string ZlibCompressOnTwoCores(const uint8_t* data, std::size_t size, std::size_t splitAt,
                                   int level);

// Where the final block of a raw deflate stream (RFC 1951) begins and where its end-of-block code
// ends, in bits from the start. False when the stream is not valid deflate.
bool FindFinalBlock(const uint8_t* p, std::size_t n, std::size_t* startBit, std::size_t* endBit);

}  // namespace screenshot
