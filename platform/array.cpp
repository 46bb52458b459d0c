#include "platform/array.h"

#include "platform/power_event.h"

namespace morrow {

void Array::add(std::optional<CFAbsoluteTime> time, std::optional<std::string_view> scheduled_by,
                std::optional<std::string_view> event_type)
{
    records_.emplace_back(time, scheduled_by ? intern(*scheduled_by) : nullptr,
                          event_type ? intern(*event_type) : nullptr);
}

const String *Array::intern(std::string_view text)
{
    for (const PowerEventType &type : kPowerEventTypes)
        if (text == type.string->utf8())
            return type.string;
    auto found = by_text_.find(text);
    if (found != by_text_.end())
        return found->second;
    const String &string = strings_.emplace_back(Lifetime::unowned, std::string(text));
    by_text_.emplace(string.utf8(), &string);
    return &string;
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
