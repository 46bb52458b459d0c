#include "platform/published_rules.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/published_bytes.h"
#include "platform/store_file.h"

namespace morrow {
namespace {

constexpr char kMagic[8] = {'m', 'o', 'r', 'r', 'o', 'w', 'r', '2'};

void put_text(std::string &out, const std::string &text)
{
    put_bytes(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

bool get_text(ByteReader &reader, std::string &text)
{
    std::uint32_t size = 0;
    return reader.get(size) && reader.text(size, text);
}

// A rule's latest occurrence with an outcome: whether it has one, then its
// time, state, outcome, when the machine came up (NaN for never said) and
// the reason.
void put_last(std::string &out, const std::optional<RepeatRule::Last> &last)
{
    put_bytes(out, static_cast<std::uint8_t>(last.has_value()));
    if (!last)
        return;
    put_bytes(out, last->time);
    put_bytes(out, static_cast<std::uint8_t>(last->state));
    put_bytes(out, static_cast<std::uint8_t>(last->outcome.outcome));
    put_bytes(out, last->outcome.came_up.value_or(NAN));
    put_text(out, last->outcome.reason);
}

bool get_last(ByteReader &reader, std::optional<RepeatRule::Last> &last)
{
    std::uint8_t has = 0, state = 0, outcome = 0;
    double time = 0, came_up = NAN;
    last.reset();
    if (!reader.get(has) || has > 1)
        return false;
    if (!has)
        return true;
    if (!reader.get(time) || !reader.get(state) || state > static_cast<std::uint8_t>(EventState::missed) ||
        !reader.get(outcome) || outcome > static_cast<std::uint8_t>(Outcome::unknown) || !reader.get(came_up))
        return false;
    last.emplace(RepeatRule::Last{time, static_cast<EventState>(state), {static_cast<Outcome>(outcome), {}, {}}});
    if (!std::isnan(came_up))
        last->outcome.came_up = came_up;
    return get_text(reader, last->outcome.reason);
}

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
        put_last(records, rule.last);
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
    if (fchmod(fd, kListMode) != 0)
        failure = errno_failure("cannot set the mode of", temporary);
    else if (!write_all(fd, file, 0))
        failure = errno_failure("cannot write", temporary);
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
    std::optional<Failure> failure = read_all(fd, path, data);
    close(fd);
    if (failure)
        return failure;
    Failure damaged{kPowerEventStoreFailed, path + ": not a list of rules, or a damaged one"};
    if (data.size() < kHeaderSize || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
        return damaged;
    std::uint64_t count = 0, sum = 0;
    ByteReader header(data.data() + sizeof kMagic, kHeaderSize - sizeof kMagic);
    if (!header.get(count) || !header.get(sum) ||
        published_checksum(data.data() + kHeaderSize, data.size() - kHeaderSize) != sum)
        return damaged;
    ByteReader reader(data.data() + kHeaderSize, data.size() - kHeaderSize);
    for (std::uint64_t i = 0; i < count; i++) {
        RepeatRule rule;
        if (!reader.get(rule.id) || !reader.get(rule.since) || !get_text(reader, rule.event_type) ||
            !get_text(reader, rule.scheduled_by) || !get_text(reader, rule.calendar) || !get_text(reader, rule.zone) ||
            !get_last(reader, rule.last)) {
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
