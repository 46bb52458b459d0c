/*
 * Turns the kernel's textual boot id into 16 bytes, once per process, and compares recorded ids
 * with it so that an unreadable id, held as zeros, matches nothing.
 */
#include "platform/boot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

namespace morrow {
namespace {

BootId read_boot_id()
{
    BootId id{};
    char text[64];
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return id;
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    // 36 characters: 32 hexadecimal digits and four dashes.
    std::size_t digits = 0;
    for (ssize_t i = 0; i < n && digits < 2 * id.size(); i++) {
        int c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c))
            continue;
        int value = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        // The high digit comes first: "3f" stores 3, then 3 << 4 | 15, which is 0x3f.
        id[digits / 2] = static_cast<std::uint8_t>(id[digits / 2] << 4 | value);
        digits++;
    }
    // A failed or short read leaves too few digits and gives zeros, not a partial id.
    return digits == 2 * id.size() ? id : BootId{};
}

}  // namespace

const BootId &boot_id()
{
    static const BootId id = read_boot_id();
    return id;
}

bool this_boot(const BootId &recorded)
{
    return recorded == boot_id() && recorded != BootId{};
}

}  // namespace morrow
