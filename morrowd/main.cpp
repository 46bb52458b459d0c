// morrowd: carry out the machine-wide schedule of power events.
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <string>

#include "morrowd/options.h"
#include "morrowd/service.h"
#include "platform/schedule.h"

int main(int argc, char **argv)
{
    morrow::Options options = morrow::parse_options(argc, argv);
    // Under systemd standard error is the journal already.
    openlog("morrowd", LOG_PID | (getenv("JOURNAL_STREAM") ? 0 : LOG_PERROR), LOG_DAEMON);
    morrow::Service service(options);
    if (options.dry_run)
        return service.dry_run();
    std::string reason;
    if (!morrow::may_write_schedule(reason)) {
        fprintf(stderr, "morrowd: cannot change the schedule %s: %s\n", morrow::schedule_path().c_str(),
                reason.c_str());
        return 1;
    }
    return service.run();
}
