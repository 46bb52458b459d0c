/*
 * Turns the repeating rules into one block of bytes and back: a header with magic, origin and
 * count, then a checksum, then the records back to back. Writing builds the records first, because
 * the checksum stored ahead of them covers them too. Reading checks the magic and the checksum
 * before it decodes a record. The put and get helpers mirror each other field by field, so a
 * change of order or width on one side has to be made on the other.
 */
#include "platform/published_rules.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace morrow {
namespace {

constexpr char kMagic[8] = {'m', 'o', 'r', 'r', 'o', 'w', 'r', '3'};

// The length goes first, as 32 bits, so the text needs no terminator and may hold any byte: "UTC"
// takes 4 + 3 bytes.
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
    // Without an outcome this flag byte is the whole entry, and the next rule's id follows
    // directly.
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
    // The flag has two valid values, so a 2 here means damage rather than "true".
    if (!reader.get(has) || has > 1)
        return false;
    if (!has)
        return true;
    // Each number is held against its enum's last enumerator before the cast below; an enumerator
    // added after `missed` or `unknown` would be refused until these bounds move.
    if (!reader.get(time) || !reader.get(state) || state > static_cast<std::uint8_t>(EventState::missed) ||
        !reader.get(outcome) || outcome > static_cast<std::uint8_t>(Outcome::unknown) || !reader.get(came_up))
        return false;
    last.emplace(RepeatRule::Last{time, static_cast<EventState>(state), {static_cast<Outcome>(outcome), {}, {}}});
    if (!std::isnan(came_up))
        last->outcome.came_up = came_up;
    return get_text(reader, last->outcome.reason);
}

}  // namespace

std::optional<Failure> publish_rules(const std::string &path, const Origin &origin,
                                     const std::vector<RepeatRule> &rules)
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
    put_origin(file, origin);
    put_bytes(file, static_cast<std::uint64_t>(rules.size()));
    // The sum of the header seeds the sum of the records, so one number covers both and a changed
    // count or origin shows as damage as well.
    std::uint64_t sum = published_checksum(file.data(), file.size());
    put_bytes(file, published_checksum(records.data(), records.size(), sum));
    file += records;
    std::uint64_t inode = 0;
    return replace_file(path, file, inode);
}

std::optional<Failure> read_published_rules(const std::string &path, std::vector<RepeatRule> &rules,
                                            std::optional<Origin> &origin)
{
    rules.clear();
    std::string data;
    bool missing = false;
    // A missing file is success with `rules` already emptied; other failures are passed on.
    if (auto failure = read_published_file(path, data, missing))
        return missing ? std::nullopt : failure;
    Failure damaged{kPowerEventStoreFailed, path + ": not a list of rules, or a damaged one"};
    ByteReader header(data.data(), data.size());
    char magic[sizeof kMagic];
    Origin from;
    std::uint64_t count = 0, sum = 0;
    if (!header.get(magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0 || !get_origin(header, from) ||
        !header.get(count))
        return damaged;
    // The summed header ends where the checksum field begins, since the checksum cannot cover
    // itself.
    std::size_t summed = static_cast<std::size_t>(header.at() - data.data());
    if (!header.get(sum))
        return damaged;
    std::size_t start = static_cast<std::size_t>(header.at() - data.data());
    if (published_checksum(data.data() + start, data.size() - start, published_checksum(data.data(), summed)) != sum)
        return damaged;
    ByteReader reader(data.data() + start, data.size() - start);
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
    // Bytes left over after `count` rules mean that count and records disagree, so the rules read
    // so far are dropped too.
    if (!reader.done()) {
        rules.clear();
        return damaged;
    }
    // Set last, so that a failed read leaves the caller's origin untouched.
    origin = from;
    return std::nullopt;
}

}  // namespace morrow
