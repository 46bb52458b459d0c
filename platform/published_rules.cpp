#include "platform/published_rules.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/published_bytes.h"
#include "platform/store_file.h"

namespace morrow {
namespace {

constexpr char kMagic[8] = {'m', 'o', 'r', 'r', 'o', 'w', 'r', '1'};

void put_text(std::string &out, const std::string &text)
{
    put_bytes(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

class Reader {
public:
    Reader(const std::string &data, std::size_t from) : data_(data), at_(from) {}

    template <typename T>
    bool get(T &value)
    {
        if (data_.size() - at_ < sizeof value)
            return false;
        std::memcpy(&value, data_.data() + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }

    bool get_text(std::string &text)
    {
        std::uint32_t size = 0;
        if (!get(size) || data_.size() - at_ < size)
            return false;
        text.assign(data_, at_, size);
        at_ += size;
        return true;
    }

    bool done() const { return at_ == data_.size(); }

private:
    const std::string &data_;
    std::size_t at_;
};

constexpr std::size_t kHeaderSize = sizeof kMagic + 2 * sizeof(std::uint64_t);

}  // namespace

std::optional<Failure> publish_rules(const std::string &path, const std::vector<RepeatRule> &rules)
{
    // No file is no rule, as in a store that never had one.
    if (rules.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return errno_failure("cannot remove", path);
        return std::nullopt;
    }
    std::string records;
    for (const RepeatRule &rule : rules) {
        put_bytes(records, rule.id);
        put_bytes(records, rule.since);
        put_text(records, rule.event_type);
        put_text(records, rule.scheduled_by);
        put_text(records, rule.calendar);
        put_text(records, rule.zone);
    }
    std::string file(kMagic, sizeof kMagic);
    put_bytes(file, static_cast<std::uint64_t>(rules.size()));
    put_bytes(file, published_checksum(records.data(), records.size()));
    file += records;

    std::string temporary = path + ".new-XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errno_failure("cannot create", temporary);
    std::optional<Failure> failure;
    std::size_t written = 0;
    if (fchmod(fd, kListMode) != 0)
        failure = errno_failure("cannot set the mode of", temporary);
    while (!failure && written < file.size()) {
        ssize_t n = write(fd, file.data() + written, file.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failure = errno_failure("cannot write", temporary);
        else
            written += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0 && !failure)
        failure = errno_failure("cannot close", temporary);
    if (!failure && rename(temporary.c_str(), path.c_str()) != 0)
        failure = errno_failure("cannot rename into place", path);
    if (failure)
        unlink(temporary.c_str());
    return failure;
}

std::optional<Failure> read_published_rules(const std::string &path, std::vector<RepeatRule> &rules)
{
    rules.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::nullopt : std::optional(errno_failure("cannot open", path));
    std::string data;
    char buffer[16384];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Failure failure = errno_failure("cannot read", path);
            close(fd);
            return failure;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    Failure damaged{kPowerEventStoreFailed, path + ": not a list of rules, or a damaged one"};
    std::uint64_t count = 0, sum = 0;
    Reader header(data, sizeof kMagic);
    if (data.size() < kHeaderSize || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0 || !header.get(count) ||
        !header.get(sum) || published_checksum(data.data() + kHeaderSize, data.size() - kHeaderSize) != sum)
        return damaged;
    Reader reader(data, kHeaderSize);
    for (std::uint64_t i = 0; i < count; i++) {
        RepeatRule rule;
        if (!reader.get(rule.id) || !reader.get(rule.since) || !reader.get_text(rule.event_type) ||
            !reader.get_text(rule.scheduled_by) || !reader.get_text(rule.calendar) || !reader.get_text(rule.zone)) {
            rules.clear();
            return damaged;
        }
        rules.push_back(std::move(rule));
    }
    if (!reader.done()) {
        rules.clear();
        return damaged;
    }
    return std::nullopt;
}

}  // namespace morrow
