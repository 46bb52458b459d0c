// A fault that lasts is logged when it starts and when its reason changes,
// not at every round that meets it again.
#pragma once

#include <syslog.h>

#include <string>
#include <utility>

namespace morrow {

class Fault {
public:
    void report(int priority, const std::string &reason)
    {
        reported_ = true;
        if (reason == last_)
            return;
        syslog(priority, "%s", reason.c_str());
        last_ = reason;
    }
    void clear() { last_.clear(); }

    // Whether anything was reported since the last round; a round without
    // a report ends the fault, whichever of several steps reported it.
    bool end_round()
    {
        if (!std::exchange(reported_, false)) {
            clear();
            return false;
        }
        return true;
    }

private:
    std::string last_;
    bool reported_ = false;
};

}  // namespace morrow
