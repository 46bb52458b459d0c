/*
 * Carries out suspends and power-offs as a set of attempts kept by id, each moving through stages
 * as the event loop calls back. carry_out files an attempt and go picks its route: a configured
 * command, or logind, which is asked whether it can, then for its locks, then to act. Callbacks
 * hold the id instead of a pointer, and those for logind's answers also check the stage, so an
 * answer that comes too late is dropped. A failure is retried within the grace window. Attempts
 * end in done, directly or through give_up, which first has the events recorded as missed.
 */
#include "morrowd/actions.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "morrowd/command.h"
#include "morrowd/inhibitors.h"

namespace morrow {
namespace {

// A refused suspend or power-off (another sleep or shutdown under way, a
// block lock) is tried again this often while its grace window lasts.
constexpr double kActionRetry = 2.0;

const char *kind_of(Action action)
{
    return action == Action::suspend ? "sleep" : "power-off";
}

}  // namespace

// Owned by attempts_ through a unique_ptr, so its address holds while other attempts come and go.
// It is destroyed inside done, and no reference to it may be used after that.
struct Actions::Attempt {
    unsigned id;
    Carry carry;
    // The end of the grace window, on the clock of Loop::now().
    double until;
    // Names the answer or event being awaited. A new wait must set it first, as the logind
    // callbacks compare it before they act.
    Stage stage = Stage::waiting;
    std::string said;         // the last refusal logged, said once however often it is met
    std::string last_reason;  // why the last try failed
    bool confirmed = false;   // logind said it started while the answer was awaited
    Deadline timer;           // the next try, or the end of the grace window
    pid_t pid = -1;
    int pidfd = -1;
    Source child;

    ~Attempt()
    {
        // Emptied by hand: members are destroyed after this body, so the watch would otherwise
        // outlast the descriptor it is on.
        child = Source();
        if (pidfd >= 0)
            close(pidfd);
    }
};

Actions::Actions(Loop &loop, const Options &options, Session &session, Records &records, Fault &store_fault)
    : loop_(loop), options_(options), session_(session), records_(records), store_fault_(store_fault)
{
}

// Defaulted here, where Attempt is complete, as destroying the unique_ptrs requires.
Actions::~Actions() = default;

bool Actions::open(std::string &reason)
{
    return loop_.later(
        [this] {
            // The ids are collected first because go can end an attempt and erase it from the map
            // being walked. go also tolerates an id that is gone by its turn.
            std::vector<unsigned> held;
            for (const auto &[id, attempt] : attempts_)
                if (attempt->stage == Stage::held)
                    held.push_back(id);
            for (unsigned id : held)
                go(id);
        },
        Priority::normal, blocks_changed_, reason);
}

Actions::Attempt *Actions::find(unsigned id)
{
    auto found = attempts_.find(id);
    return found == attempts_.end() ? nullptr : found->second.get();
}

// Counts a power-off at any stage, including one that is still waiting or held by a lock.
bool Actions::powering_off() const
{
    for (const auto &[id, attempt] : attempts_)
        if (attempt->carry.action == Action::power_off)
            return true;
    return false;
}

void Actions::carry_out(Carry carry, double until)
{
    unsigned id = next_id_++;
    auto attempt = std::make_unique<Attempt>();
    attempt->id = id;
    attempt->carry = std::move(carry);
    attempt->until = until;
    std::string reason;
    if (!loop_.deadline([this, id] { go(id); }, Priority::normal, attempt->timer, reason))
        syslog(LOG_ERR, "%s", reason.c_str());
    // Filed before the first try, as go finds it by id. That try may already end it, so nothing
    // here touches the attempt afterwards.
    attempts_[id] = std::move(attempt);
    go(id);
}

void Actions::go(unsigned id)
{
    Attempt *attempt = find(id);
    if (!attempt)
        return;
    // A retry can come early, from route_changed or from the task set up in open. The old timer
    // must then not fire in the middle of this try.
    attempt->timer.clear();
    // Asked and never answered: the end of its grace window, with no word
    // from logind that it started.
    if (attempt->stage == Stage::unconfirmed)
        return give_up(*attempt, attempt->last_reason);
    double now = Loop::now();
    switch (session_.route(attempt->carry.action)) {
    case Session::Route::command: run_command(*attempt); return;
    case Session::Route::logind: ask_logind(*attempt); return;
    case Session::Route::waiting:
        if (now >= attempt->until)
            return give_up(*attempt, attempt->last_reason.empty() ? "logind did not answer" : attempt->last_reason);
        // Until logind is back, or the grace window ends.
        attempt->stage = Stage::waiting;
        // The timer is set for the end of the window, not for a poll: with until at 100 and now at
        // 90, either route_changed calls go sooner, or the timer does at 100 and the test above
        // gives up.
        std::string reason;
        if (!attempt->timer.set(attempt->until, reason))
            syslog(LOG_ERR, "%s", reason.c_str());
        return;
    }
}

void Actions::route_changed()
{
    // Attempts between two tries are at this stage too, so a change of route retries them ahead of
    // their timer. Ids are copied as in open, since go may erase.
    std::vector<unsigned> waiting;
    for (const auto &[id, attempt] : attempts_)
        if (attempt->stage == Stage::waiting)
            waiting.push_back(id);
    for (unsigned id : waiting)
        go(id);
}

void Actions::blocks_changed()
{
    // Hands over to the task set up in open, which retries the held attempts.
    blocks_changed_.ask();
}

void Actions::ask_logind(Attempt &attempt)
{
    const SleepMode &mode = options_.mode_of(attempt.carry.action);
    attempt.stage = Stage::checking;
    session_.logind().can(mode.can, [this, id = attempt.id, can = std::string(mode.can)](
                                        const Logind::Answer &answer, const std::string &said) {
        Attempt *attempt = find(id);
        if (!attempt || attempt->stage != Stage::checking)
            return;
        // Nothing has been asked of the machine yet, so a question without a usable answer is
        // simply a failed try that can be repeated.
        if (answer.outcome != Logind::Outcome::ok)
            return failed(*attempt, answer.reason, false);
        session_.heard_can(attempt->carry.action, said);
        // These two answers end the attempt at once, however much of the window is left. Any other
        // goes on to the locks.
        if (said == "no" || said == "na")
            return give_up(*attempt, "logind " + can + " says " + said);
        list_locks(*attempt);
    });
}

// logind lets a caller past the block locks of its own user, so root's (an
// upgrade, a backup) are looked for here.
void Actions::list_locks(Attempt &attempt)
{
    attempt.stage = Stage::listing;
    session_.logind().inhibitors(
        [this, id = attempt.id](const Logind::Answer &answer, const std::vector<Inhibitor> &inhibitors) {
            Attempt *attempt = find(id);
            if (!attempt || attempt->stage != Stage::listing)
                return;
            // A list that cannot be had counts as no lock: the request then goes ahead, and logind
            // may still refuse it.
            std::string blocked = answer.outcome == Logind::Outcome::ok
                                      ? blocking(inhibitors, attempt->carry.action)
                                      : "";
            if (blocked.empty())
                return request(*attempt);
            // Set before failed, which leaves this stage alone; that is how the task in open finds
            // the attempt when the locks change.
            attempt->stage = Stage::held;
            failed(*attempt, "held by " + blocked, false);
        });
}

void Actions::request(Attempt &attempt)
{
    const SleepMode &mode = options_.mode_of(attempt.carry.action);
    attempt.stage = Stage::asked;
    session_.logind().request(mode.method, [this, id = attempt.id, name = std::string(mode.name)](
                                               const Logind::Answer &answer) {
        Attempt *attempt = find(id);
        if (!attempt || attempt->stage != Stage::asked)
            return;
        if (answer.outcome == Logind::Outcome::ok) {
            syslog(LOG_NOTICE, "%s: asked logind to %s", attempt->carry.what.c_str(), name.c_str());
            return done(*attempt);
        }
        // Unknown is kept apart from a refusal: a refused request may be repeated, but one that
        // perhaps took effect must not be.
        if (answer.outcome == Logind::Outcome::unknown)
            return unanswered(*attempt, answer.reason);
        // Refused: by whom, if a lock did it.
        attempt->stage = Stage::listing;
        // This second look at the locks serves to name the holder in the log and to choose the
        // stage: held if a lock is found, otherwise failed makes it waiting. It does not lead to
        // another request by itself.
        session_.logind().inhibitors([this, id, reason = answer.reason](const Logind::Answer &listed,
                                                                        const std::vector<Inhibitor> &inhibitors) {
            Attempt *attempt = find(id);
            if (!attempt || attempt->stage != Stage::listing)
                return;
            std::string blocked =
                listed.outcome == Logind::Outcome::ok ? blocking(inhibitors, attempt->carry.action) : "";
            if (!blocked.empty())
                attempt->stage = Stage::held;
            failed(*attempt, blocked.empty() ? reason : reason + "; held by " + blocked, false);
        });
    });
}

// No answer: logind may have done it. It is never asked again; logind's
// word that it started settles it, else the end of the grace window.
void Actions::unanswered(Attempt &attempt, const std::string &why)
{
    const char *kind = kind_of(attempt.carry.action);
    // Set by started when logind's word came before this outcome did.
    if (attempt.confirmed) {
        syslog(LOG_NOTICE, "%s: logind started the %s", attempt.carry.what.c_str(), kind);
        return done(attempt);
    }
    attempt.stage = Stage::unconfirmed;
    attempt.last_reason = why + ", and no " + std::string(kind) + " started";
    syslog(LOG_WARNING, "%s: %s; it may have been done, so it is not asked again: waiting for logind to start the %s",
           attempt.carry.what.c_str(), why.c_str(), kind);
    std::string reason;
    // When this fires, go finds the attempt still unconfirmed and gives it up.
    if (!attempt.timer.set(attempt.until, reason))
        syslog(LOG_ERR, "%s", reason.c_str());
    // Asks for the present state as well, in case the start was announced without being heard
    // here.
    session_.logind().preparing(attempt.carry.action == Action::power_off,
                                [this, id = attempt.id](const Logind::Answer &answer, bool preparing) {
                                    Attempt *attempt = find(id);
                                    if (attempt && attempt->stage == Stage::unconfirmed &&
                                        answer.outcome == Logind::Outcome::ok && preparing)
                                        started(attempt->carry.action == Action::power_off);
                                });
}

void Actions::started(bool shutdown)
{
    // Settled after the walk, as done erases from the map. Pointers are enough here: done removes
    // just the attempt it is given.
    std::vector<Attempt *> settled;
    for (const auto &[id, attempt] : attempts_) {
        if ((attempt->carry.action == Action::power_off) != shutdown)
            continue;
        // The request's own answer is still to come and will end the attempt, so this is just
        // noted for unanswered to read.
        if (attempt->stage == Stage::asked)
            attempt->confirmed = true;
        else if (attempt->stage == Stage::unconfirmed)
            settled.push_back(attempt.get());
    }
    for (Attempt *attempt : settled) {
        syslog(LOG_NOTICE, "%s: logind started the %s", attempt->carry.what.c_str(), kind_of(attempt->carry.action));
        done(*attempt);
    }
}

void Actions::run_command(Attempt &attempt)
{
    const std::string &line = options_.command_line(attempt.carry.action);
    std::string reason;
    pid_t pid;
    // A command that cannot be started is given up without a retry, unlike one that runs and
    // fails.
    if (!start_command(split_command(line), pid, reason))
        return give_up(attempt, reason);
    syslog(LOG_NOTICE, "%s: running %s", attempt.carry.what.c_str(), line.c_str());
    attempt.stage = Stage::running;
    attempt.pid = pid;
    // A pidfd turns readable when its process exits, so the loop can wait for the command like for
    // any other descriptor.
    attempt.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (attempt.pidfd < 0 ||
        !loop_.watch(attempt.pidfd, EPOLLIN, [this, id = attempt.id](std::uint32_t) { reap(id); }, Priority::normal,
                     attempt.child, reason)) {
        if (attempt.pidfd < 0)
            reason = std::string("cannot watch ") + line + ": " + std::strerror(errno);
        syslog(LOG_ERR, "%s", reason.c_str());
        // Waited for here, as nothing else would reap it.
        int status;
        // This holds up the loop until the command exits. Its status is not examined, and the
        // attempt counts as done.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        attempt.child = Source();
        return done(attempt);
    }
}

void Actions::reap(unsigned id)
{
    Attempt *attempt = find(id);
    if (!attempt)
        return;
    int status;
    pid_t pid;
    while ((pid = waitpid(attempt->pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // Not exited yet: the watch stays and will call again.
    if (pid == 0)
        return;
    attempt->child = Source();
    // Set to -1 so that the destructor does not close the same number again, and a retry can store
    // a new descriptor.
    close(std::exchange(attempt->pidfd, -1));
    if (pid < 0) {
        syslog(LOG_ERR, "waitpid: %s", std::strerror(errno));
        return done(*attempt);
    }
    // A command killed by a signal counts as failed, as does any exit status but 0.
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::string ran = options_.command_line(attempt->carry.action) + " " + (ok ? "finished" : "failed") + " with " +
                      describe_exit(status);
    if (ok) {
        syslog(LOG_INFO, "%s: %s", attempt->carry.what.c_str(), ran.c_str());
        return done(*attempt);
    }
    failed(*attempt, ran, true);
}

// Refused: tried again while the grace window from the first try lasts.
// A refusal met again (the same holders) is not logged again, but a
// command's every run is.
void Actions::failed(Attempt &attempt, const std::string &why, bool say_again)
{
    double now = Loop::now();
    attempt.last_reason = why;
    // No try is planned past the window. With until at 60, a failure at 58 is retried at 60, but
    // one at 59 would be retried at 61 and is given up now.
    if (options_.once || now + kActionRetry > attempt.until)
        return give_up(attempt, why);
    if (say_again || why != attempt.said)
        syslog(LOG_ERR, "%s: %s; trying again in %g s", attempt.carry.what.c_str(), why.c_str(), kActionRetry);
    attempt.said = why;
    // A held attempt stays held, so it is retried by the timer or by a change of locks, whichever
    // comes first.
    if (attempt.stage != Stage::held)
        attempt.stage = Stage::waiting;
    std::string reason;
    if (!attempt.timer.set(now + kActionRetry, reason))
        syslog(LOG_ERR, "%s", reason.c_str());
}

// Events recorded done whose action never happened are recorded missed, so
// that the list says what the machine did.
void Actions::give_up(Attempt &attempt, const std::string &why)
{
    std::string reason;
    // A failure to record is reported, but the attempt still ends.
    if (!records_.undo(attempt.carry.undo, reason))
        store_fault_.report(LOG_ERR, "cannot record " + attempt.carry.what + " as missed: " + reason);
    syslog(LOG_ERR, "%s missed: %s", attempt.carry.what.c_str(), why.c_str());
    // Copied out because done destroys the attempt. The reason, which may be the attempt's own
    // last_reason, is likewise used before that.
    Action action = attempt.carry.action;
    double at = attempt.carry.at;
    done(attempt);
    // Called last, when the attempt no longer counts in powering_off. If it was the last one,
    // on_idle has already run.
    if (on_given_up)
        on_given_up(action, at);
}

// Ends an attempt whatever its result. The reference is dead on return, so callers leave or move
// on straight away.
void Actions::done(Attempt &attempt)
{
    attempts_.erase(attempt.id);
    if (attempts_.empty() && on_idle)
        on_idle();
}

void Actions::stop()
{
    std::vector<Attempt *> untried;
    // Attempts that are asked, unconfirmed or running are left out: their action may be under way
    // or done, and recording it as missed could be false.
    for (const auto &[id, attempt] : attempts_)
        if (attempt->stage == Stage::waiting || attempt->stage == Stage::held || attempt->stage == Stage::checking ||
            attempt->stage == Stage::listing)
            untried.push_back(attempt.get());
    for (Attempt *attempt : untried)
        give_up(*attempt, "the service stopped before trying again");
}

}  // namespace morrow
