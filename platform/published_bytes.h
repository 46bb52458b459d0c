// How the files published beside the database (the list, the rules) are
// written and read: numbers in the machine's own byte order, as the files
// never leave it, and FNV-1a checksums, which catch a torn or cut write,
// not tampering, which only the files' owner can do.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/store_failure.h"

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

// Numbers and texts read back in order; each read is false when the bytes
// end before it.
class ByteReader {
public:
    ByteReader(const char *data, std::size_t size) : at_(data), end_(data + size) {}

    template <typename T>
    bool get(T &value)
    {
        if (static_cast<std::size_t>(end_ - at_) < sizeof value)
            return false;
        std::memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    bool text(std::size_t size, std::string &value)
    {
        if (static_cast<std::size_t>(end_ - at_) < size)
            return false;
        value.assign(at_, size);
        at_ += size;
        return true;
    }
    bool done() const { return at_ == end_; }

private:
    const char *at_;
    const char *end_;
};

// All of `data`, written at `at`, however many writes it takes.
bool write_all(int fd, const std::string &data, off_t at);

// The whole of the file open at `fd`, as long as it was when this began.
std::optional<Failure> read_all(int fd, const std::string &path, std::string &data);

}  // namespace morrow
