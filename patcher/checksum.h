// The 32-bit checksum stored by every patcher format.
#ifndef PATCHER_CHECKSUM_H
#define PATCHER_CHECKSUM_H

#include <cstddef>
#include <cstdint>

namespace patcher {

// The CRC-32 register (reflected polynomial 0xEDB88320, initial value all ones) after the last byte,
// without the final complement: "123456789" gives 0x340BC6D9, no bytes give 0xFFFFFFFF.
uint32_t PatchChecksum(const void *bytes, size_t n);

// The same checksum taken piece by piece, for data that passes through without being kept.
class PatchChecksumState {
public:
    void Add(const void *bytes, size_t n);
    uint32_t Value() const { return ~m_register; }

private:
    uint32_t m_register = 0; // liblzma's CRC-32 of the bytes so far
};

} // namespace patcher

#endif
