// How the files published beside the database (the list, the rules) are
// written and read: numbers in the machine's own byte order, as the files
// never leave it, and FNV-1a checksums, which catch a torn or cut write,
// not tampering, which only the files' owner can do. Each file names what
// it was derived from: the database file, and the boot it was written in,
// as it is never synced and a power cut may leave any part of it behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/boot.h"
#include "platform/store_failure.h"
#include "platform/store_file.h"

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
    const char *at() const { return at_; }

private:
    const char *at_;
    const char *end_;
};

// What a published file was derived from.
struct Origin {
    BootId boot{};
    FileIdentity database;
    bool operator==(const Origin &) const = default;
};
// The database file as this boot has it.
inline Origin origin_of(const FileIdentity &database)
{
    return {boot_id(), database};
}
void put_origin(std::string &out, const Origin &origin);
bool get_origin(ByteReader &reader, Origin &origin);

// All of `data`, written at `at`, however many writes it takes.
bool write_all(int fd, const std::string &data, off_t at);

// The whole of the file open at `fd`, as long as it was when this began.
std::optional<Failure> read_all(int fd, const std::string &path, std::string &data);

// Replaces the file at `path` with `data` (mode 0644): written under a
// temporary name beside it, which is renamed into place; `inode` gets the
// new file's.
std::optional<Failure> replace_file(const std::string &path, const std::string &data, std::uint64_t &inode);

// Opens a published file for reading, never through a link, and only
// when it is the store owner's: a missing file fails with `missing` set.
std::optional<Failure> read_published_file(const std::string &path, std::string &data, bool &missing);

}  // namespace morrow
