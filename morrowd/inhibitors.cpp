/*
 * Filters logind's lock list down to the block locks that cover one action and joins their holders
 * into one text.
 */
#include "morrowd/inhibitors.h"

#include "morrowd/outside_text.h"

namespace morrow {

std::string blocking(const std::vector<Inhibitor> &inhibitors, Action action)
{
    std::string what = action == Action::suspend ? "sleep" : "shutdown", text;
    for (const Inhibitor &inhibitor : inhibitors) {
        // The added colons make whole entries match: "shutdown:sleep" becomes ":shutdown:sleep:",
        // which holds ":sleep:".
        std::string listed = ":" + inhibitor.what + ":";
        if (inhibitor.mode != "block" || listed.find(":" + what + ":") == std::string::npos)
            continue;
        text += (text.empty() ? "" : "; ") + outside_text(inhibitor.who) + " (" + outside_text(inhibitor.why) +
                ", pid " + std::to_string(inhibitor.pid) + ")";
    }
    return text;
}

}  // namespace morrow
