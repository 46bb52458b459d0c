#include "platform/array.h"

#include <deque>
#include <string>
#include <unordered_map>

#include "platform/power_event.h"

namespace morrow {

class StringPool {
public:
    const String *intern(std::string_view text)
    {
        if (const PowerEventType *type = find_power_event_type(text))
            return type->string;
        auto found = by_text_.find(text);
        if (found != by_text_.end())
            return found->second;
        const String &string = strings_.emplace_back(Object::Lifetime::unowned, std::string(text));
        by_text_.emplace(string.utf8(), &string);
        return &string;
    }

private:
    std::deque<String> strings_;  // a deque never moves what it holds
    std::unordered_map<std::string_view, const String *> by_text_;
};

EventList::EventList() : strings_(std::make_shared<StringPool>()) {}

void EventList::add(std::optional<CFAbsoluteTime> time, std::optional<std::string_view> scheduled_by,
                    std::optional<std::string_view> event_type)
{
    records_.emplace_back(time, scheduled_by ? strings_->intern(*scheduled_by) : nullptr,
                          event_type ? strings_->intern(*event_type) : nullptr);
}

std::shared_ptr<const EventList> EventList::without(std::size_t index) const
{
    auto list = std::make_shared<EventList>(*this);
    list->records_.erase(list->records_.begin() + static_cast<std::ptrdiff_t>(index));
    return list;
}

}  // namespace morrow

CFIndex CFArrayGetCount(CFArrayRef array)
{
    return static_cast<CFIndex>(array->records().size());
}

const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    if (index < 0 || index >= CFArrayGetCount(array))
        return nullptr;
    return &array->records()[static_cast<std::size_t>(index)];
}
