// How the files published beside the database (the list, the rules) are
// written: numbers in the machine's own byte order, as the files never
// leave it, and FNV-1a checksums, which catch a torn or cut write, not
// tampering, which only the files' owner can do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morrow {

inline std::uint64_t published_checksum(const char *data, std::size_t size,
                                        std::uint64_t hash = 0xcbf29ce484222325ULL)
{
    for (std::size_t i = 0; i < size; i++)
        hash = (hash ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ULL;
    return hash;
}

template <typename T>
void put_bytes(std::string &out, const T &value)
{
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

}  // namespace morrow
