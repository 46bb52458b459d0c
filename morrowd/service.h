// The service's cycle: read the plan's inputs (shared with the dry run),
// plan, set the alarms, record what came due, dispatch it, tell users, and
// report the next action as its status. It is planned again whenever the
// schedule changes, a deadline comes, the wall clock is set, the machine
// resumes, logind says a sleep or shutdown starts or ended, or SIGHUP
// asks; however many of them come at once, once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morrowd/actions.h"
#include "morrowd/alarms.h"
#include "morrowd/fault.h"
#include "morrowd/loop.h"
#include "morrowd/machine_watch.h"
#include "morrowd/notices.h"
#include "morrowd/options.h"
#include "morrowd/records.h"
#include "morrowd/session.h"
#include "morrowd/signals.h"
#include "morrowd/store_watch.h"

namespace morrow {

class Service {
public:
    explicit Service(const Options &options);

    // Runs until stopped (or, with --once, until what came due is done);
    // the exit status.
    int run();
    // Says what would be done and when; changes nothing.
    int dry_run();

private:
    bool start(std::string &reason);
    // Planned once before the loop next waits; `again` sets every alarm
    // again, `unseen` says that what passed meanwhile went unseen.
    void plan_soon(bool again = false, bool unseen = false);
    void plan_now();
    bool read_inputs(std::shared_ptr<const std::vector<ScheduledEvent>> &events, double now, std::string &reason);
    void dispatch(const std::vector<ScheduledEvent> &events, const Plan &plan, double now);
    void prepare(bool shutdown, bool starting);
    void take_store_notice();
    void back_off(double now);
    void announce(const std::vector<ScheduledEvent> &events, double now);
    void stop();
    std::string route(Action action);

    const Options &options_;
    Loop loop_;
    Fault store_fault_, loop_fault_;
    Records records_;
    MachineWatch machine_;
    Alarms alarms_;
    Session session_;
    Actions actions_;
    Notices notices_;
    Signals signals_;
    StoreWatch watch_;
    Source watch_source_;
    Later plan_;
    Deadline deadline_, retry_, follow_up_, quiet_;
    std::optional<double> first_plan_, watching_since_, first_change_;
    double backoff_ = 0;
    bool unseen_ = false;
    std::string status_;
};

}  // namespace morrow
