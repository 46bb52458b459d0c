// The words of an event's outcome, as the store, the published list and
// morrowlist give them.
#include <iterator>

#include "platform/schedule.h"
#include "platform/schema.h"

namespace morrow {

const char *outcome_word(Outcome outcome)
{
    return kOutcomeWords[static_cast<std::size_t>(outcome)];
}

bool outcome_from_word(std::string_view word, Outcome &outcome)
{
    for (std::size_t i = 0; i < std::size(kOutcomeWords); i++)
        if (word == kOutcomeWords[i]) {
            outcome = static_cast<Outcome>(i);
            return true;
        }
    return false;
}

bool brings_up(const std::string &event_type)
{
    return event_type == "wake" || event_type == "poweron" || event_type == "wakepoweron";
}

}  // namespace morrow
