/*
 * Keeps the event records in one shared, append-only store and shows each state of the list as a
 * view that skips the records taken off. A view is a count of records gone from the front plus a
 * sorted list of those gone later; base_of() turns a view's index into a place in the store, and
 * the other lookups go through it. without() makes the next view and leaves the old one as it was.
 * The CFArray functions at the end read such a view through an Array.
 */
#include "platform/array.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>

#include "platform/power_event.h"

namespace morrow {

class StringPool {
public:
    // The pointer stays good as long as the pool does, which is why every list made from another
    // shares its pool.
    const String *intern(std::string_view text)
    {
        if (const PowerEventType *type = find_power_event_type(text))
            return type->string;
        auto found = by_text_.find(text);
        if (found != by_text_.end())
            return found->second;
        const String &string = strings_.emplace_back(Object::Lifetime::unowned, std::string(text));
        // The key views the pooled string's own text, not the caller's, which may be gone by the
        // next lookup.
        by_text_.emplace(string.utf8(), &string);
        return &string;
    }

private:
    std::deque<String> strings_;  // a deque never moves what it holds
    std::unordered_map<std::string_view, const String *> by_text_;
};

// The shared parts exist from the start, so the other methods dereference them without a null
// check.
EventList::EventList()
    : all_(std::make_shared<Records>()),
      gone_(std::make_shared<const std::vector<std::size_t>>()),
      strings_(std::make_shared<StringPool>())
{
}

void EventList::add(std::optional<CFAbsoluteTime> time, std::int64_t key, std::optional<std::string_view> scheduled_by,
                    std::optional<std::string_view> event_type)
{
    all_->records.emplace_back(time, scheduled_by ? strings_->intern(*scheduled_by) : nullptr,
                               event_type ? strings_->intern(*event_type) : nullptr);
    // Goes in step with records: one place indexes both. A record without a time is keyed as time
    // 0.0.
    all_->keys.emplace_back(time.value_or(0.0), key);
}

std::size_t EventList::size() const
{
    return all_->records.size() - first_ - gone_->size();
}

// gone_[j] - j - first_ records are left before the j-th gone one, a count
// that never falls as j rises: the gone records at or before the index's
// place are those for which it is at most the index.
std::size_t EventList::base_of(std::size_t index) const
{
    // With first_ 1 and gone {3, 4}, the records left are 1, 2, 5. For index 2 both gone entries
    // count (3-0-1 and 4-1-1 are 2), giving 1 + 2 + 2 = 5.
    const std::vector<std::size_t> &gone = *gone_;
    std::size_t low = 0, high = gone.size();
    while (low < high) {
        std::size_t middle = low + (high - low) / 2;
        if (gone[middle] - middle - first_ <= index)
            low = middle + 1;
        else
            high = middle;
    }
    return first_ + index + low;
}

const EventRecord &EventList::at(std::size_t index) const
{
    return all_->records[base_of(index)];
}

// The index must be below size(); it is not checked here.
std::shared_ptr<const EventList> EventList::without(std::size_t index) const
{
    auto list = std::make_shared<EventList>(*this);
    std::size_t base = base_of(index);
    if (base == first_) {
        list->first_++;
        const std::vector<std::size_t> &gone = *gone_;
        std::size_t absorbed = 0;
        // Moves first_ over gone records that now touch the front, so that gone_ holds only places
        // after first_: removing 0 with gone {1, 2} leaves first_ 3 and gone empty.
        while (absorbed < gone.size() && gone[absorbed] == list->first_) {
            list->first_++;
            absorbed++;
        }
        if (absorbed)
            list->gone_ = std::make_shared<const std::vector<std::size_t>>(gone.begin() + static_cast<std::ptrdiff_t>(absorbed), gone.end());
        return list;
    }
    // Copied because other states may share the old list. The insert keeps the order base_of()
    // searches by.
    auto gone = std::make_shared<std::vector<std::size_t>>(*gone_);
    gone->insert(std::lower_bound(gone->begin(), gone->end(), base), base);
    list->gone_ = std::move(gone);
    return list;
}

std::optional<std::size_t> EventList::position_of(CFAbsoluteTime time, std::int64_t key) const
{
    std::pair<CFAbsoluteTime, std::int64_t> wanted(time, key);
    std::size_t low = 0, high = size();
    while (low < high) {
        std::size_t middle = low + (high - low) / 2;
        if (all_->keys[base_of(middle)] < wanted)
            low = middle + 1;
        else
            high = middle;
    }
    // low equals size() when every key is smaller. The time must match exactly.
    if (low < size() && all_->keys[base_of(low)] == wanted)
        return low;
    return std::nullopt;
}

}  // namespace morrow

CFIndex CFArrayGetCount(CFArrayRef array)
{
    return static_cast<CFIndex>(array->list().size());
}

const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    // Negative indexes are refused before the cast below would turn them into huge unsigned ones.
    if (index < 0 || index >= CFArrayGetCount(array))
        return nullptr;
    return &array->list().at(static_cast<std::size_t>(index));
}
