// morrowrepeat: keep rules that repeat a power event at the times a
// calendar expression names.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morrowset/time_parser.h"
#include "platform/calendar.h"
#include "platform/calendar_expression.h"
#include "platform/calendar_next.h"
#include "platform/power_event.h"
#include "platform/repeat_rule.h"
#include "platform/rfc3339.h"
#include "platform/schedule.h"
#include "platform/string.h"
#include "platform/text_table.h"

using morrow::printable;

namespace {

// The defaults quoted here, the name morrowrepeat and the count 5, are set in main's final switch,
// so the two change together.
const char kUsage[] =
    "usage: morrowrepeat [-n <name>] <type> <calendar>\n"
    "       morrowrepeat --remove [-n <name>] <type> | all\n"
    "       morrowrepeat --list [--json]\n"
    "       morrowrepeat --next [-c <count>] [--from <time>] <calendar>\n"
    "\trepeat the event with <type> at every time that <calendar> names,\n"
    "\tremove such rules, show them, or show the next times of a calendar\n"
    "\t<type> ::= wake | poweron | wakepoweron | sleep | shutdown\n"
    "\t<calendar> ::= a calendar event as in systemd.time(7), e.g. 'Mon..Fri 07:00'\n"
    "\t-n <name>      the rule's registered name (default morrowrepeat)\n"
    "\t-c <count>     how many times --next prints (default 5)\n"
    "\t--from <time>  where --next starts (default now): @<seconds since 1970>,\n"
    "\t               or a time as morrowset reads it\n"
    "\t--json         the rules as a JSON array\n";

// Microseconds in a second: read_from both multiplies by it and divides the 64-bit limits by it to
// find which seconds fit.
constexpr std::int64_t kMicroseconds = 1000000;

// The stream and status vary because --help writes to standard output and ends with 0, while
// misuse() writes to standard error and ends with 2.
[[noreturn]] void usage(FILE *out, int status)
{
    fputs(kUsage, out);
    exit(status);
}

// Misuse: what was wrong on one line, then the usage.
[[noreturn]] void misuse(const std::string &reason)
{
    fprintf(stderr, "morrowrepeat: %s\n", printable(reason).c_str());
    usage(stderr, 2);
}

// Lets a unique_ptr hold a CF object. An empty unique_ptr does not call its deleter, so CFRelease
// gets no null from it.
struct Release {
    void operator()(CFTypeRef object) const { CFRelease(object); }
};
using Zone = std::unique_ptr<const morrow::TimeZone, Release>;

// Names are kept and listed as UTF-8; a name in another encoding could
// not be listed, nor completed to remove its rule.
bool is_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            i++;
            continue;
        }
        // Continuation bytes that the lead byte announces. A stray continuation byte, 0x80 to
        // 0xbf, also gets 1 here, and the next test refuses it.
        std::size_t more = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : 1;
        // 0xc0 and 0xc1 could only start overlong forms, and leads above 0xf4 pass 0x10ffff. The
        // size test keeps the loop below from reading past the end of a cut-off sequence.
        if (lead < 0xc2 || lead > 0xf4 || text.size() - i <= more)
            return false;
        // The mask keeps the lead's payload: 0x1f, 0x0f or 0x07 for one, two or three more bytes.
        // For c3 a9 that is 3, and 3 << 6 | 0x29 gives 0xe9.
        std::uint32_t code = lead & (0x3fu >> more);
        for (std::size_t k = 1; k <= more; k++) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3f);
        }
        // Overlong forms, surrogates and code points past Unicode's.
        const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        // least is indexed by the number of continuation bytes: e0 80 80 decodes to 0, below
        // 0x800, and is refused as overlong; ed a0 80 decodes to 0xd800, a surrogate.
        if (code < least[more] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += more + 1;
    }
    return true;
}

// RFC 3339 in the zone, fraction and all; years beyond RFC 3339's (from
// --from far back) are written as they are.
std::string rfc3339(std::int64_t unix_us, const morrow::TimeZone &zone)
{
    return *morrow::rfc3339_of_microseconds(unix_us, zone, morrow::OutsideYears::written);
}

// The calendar operand, or the refusal that says what could not be read.
morrow::CalendarExpression read_calendar(const char *text)
{
    std::string what;
    std::optional<morrow::CalendarExpression> expression;
    // When the first call returns true the parse is skipped and the expression stays empty, so
    // both kinds of refusal end in the one message below, worded by what.
    if (!morrow::local_abbreviation(text, what))
        expression = morrow::parse_calendar_expression(text, what);
    if (!expression) {
        fprintf(stderr, "morrowrepeat: %s\n", printable(what + " in '" + text + "'").c_str());
        exit(2);
    }
    // The move is spelled out because the value inside the optional, unlike a plain local, would
    // otherwise be copied on return.
    return std::move(*expression);
}

// -c: a count of one or more.
std::optional<unsigned long long> read_count(const char *text)
{
    unsigned long long count = 0;
    const char *end = text + strlen(text);
    // For an unsigned type from_chars takes no sign and no leading space, so "-1" and " 5" fail. A
    // value too large sets the error, and "5x" leaves stop short of end.
    auto [stop, error] = std::from_chars(text, end, count);
    if (error != std::errc() || stop != end || count == 0)
        return std::nullopt;
    return count;
}

// --from: "@" and Unix seconds, else a time as morrowset reads it, in
// Unix microseconds.
std::optional<std::int64_t> read_from(const char *text)
{
    if (text[0] == '@') {
        std::int64_t seconds = 0;
        const char *end = text + strlen(text);
        // Starts past the "@". The type is signed, so "@-60" names the minute before 1970.
        auto [stop, error] = std::from_chars(text + 1, end, seconds);
        // The division gives the limit before multiplying: seconds above 9223372036854 would
        // overflow the 64-bit microseconds.
        if (error != std::errc() || stop != end || seconds > INT64_MAX / kMicroseconds ||
            seconds < INT64_MIN / kMicroseconds)
            return std::nullopt;
        return seconds * kMicroseconds;
    }
    // A bare number therefore means minutes from now: "90" starts 5400 seconds ahead. The date
    // belongs to this function, and its time is taken before the release.
    CFDateRef date = CFDateCreateWithParsingArg(text);
    if (date == nullptr)
        return std::nullopt;
    CFAbsoluteTime at = CFDateGetAbsoluteTime(date);
    CFRelease(date);
    return morrow::unix_microseconds(at);
}

// The wall times are read in the calendar's own zone, else the caller's.
const morrow::TimeZone &zone_of(const morrow::CalendarExpression &expression, Zone &local)
{
    // The result refers to a zone kept through the expression or through local, so the caller
    // keeps both while using it. local stays empty when the calendar has its own zone.
    if (expression.zone)
        return *expression.zone;
    local.reset(CFTimeZoneCopyDefault());
    return *local;
}

// Everything about the operands is checked before the schedule is touched. Operands that cannot be
// used end with 2, and a schedule that cannot be written ends with 1.
[[noreturn]] void add_command(const char *type_word, const char *calendar, const std::string &name)
{
    const PowerEventType *type = find_power_event_type(type_word);
    if (type == nullptr)
        misuse(std::string("unknown type '") + type_word + "'");
    if (!is_utf8(name)) {
        fprintf(stderr, "morrowrepeat: the name is not UTF-8\n");
        exit(2);
    }
    morrow::CalendarExpression expression = read_calendar(calendar);
    morrow::RepeatRule rule;
    rule.event_type = type->word;
    rule.scheduled_by = name;
    // The rule carries the calendar as text; --list reads that text again through
    // RuleCalendar::read.
    rule.calendar = morrow::normalized(expression);
    // One clock reading serves both the rule and the check below, so the check looks at the same
    // span of time that the rule will cover.
    rule.since = CFAbsoluteTimeGetCurrent();
    // A rule occurs only after the moment it is added.
    Zone local;
    // Refuses a calendar whose times have all passed, such as one naming only a date in 2004.
    if (!morrow::next_occurrence(expression, zone_of(expression, local), morrow::unix_microseconds(rule.since))) {
        std::string said = "'" + std::string(calendar) + "' never occurs after now";
        fprintf(stderr, "morrowrepeat: %s\n", printable(said).c_str());
        exit(2);
    }
    std::string reason;
    bool added = false, denied = false;
    // The order matters: rule.zone must be filled before add_rule gets the rule, and the first
    // step to fail stops the others, so reason is that step's.
    if (!morrow::rule_zone_name(expression, rule.zone, reason) || !morrow::may_write_schedule(reason) ||
        !morrow::add_rule(rule, added, denied, reason)) {
        fprintf(stderr, "morrowrepeat: %s\n", reason.c_str());
        exit(1);
    }
    exit(0);
}

// Rules of every name when there is none; nothing to remove is no error,
// as for morrowclear.
[[noreturn]] void remove_command(const char *selector, const std::optional<std::string> &name)
{
    // Stays empty for "all"; a type word is stored in its table spelling, as add_command does.
    std::optional<std::string> type;
    if (const PowerEventType *found = find_power_event_type(selector))
        type = found->word;
    else if (strcmp(selector, "all") != 0)
        misuse(std::string("unknown type '") + selector + "'");
    std::vector<morrow::RepeatRule> removed;
    std::string reason;
    bool denied = false;
    // Only the return values decide the exit status; what was removed is not printed.
    if (!morrow::may_write_schedule(reason) || !morrow::remove_rules(type, name, removed, denied, reason)) {
        fprintf(stderr, "morrowrepeat: %s\n", reason.c_str());
        exit(1);
    }
    exit(0);
}

// One line of the listing. The rule is a reference into list_command's vector, which must neither
// change nor go away while entries are in use.
struct Listed {
    const morrow::RepeatRule &rule;
    std::optional<std::string> next;  // none when no occurrence is left
};

// A rule's next occurrence with the clock at `now`, in its own zone.
// False, with what could not be read, for a calendar or zone that does not
// read (a store written by a later release, or damaged).
bool next_of(const morrow::RepeatRule &rule, CFAbsoluteTime now, std::optional<std::string> &next, std::string &what)
{
    std::optional<morrow::RuleCalendar> calendar = morrow::RuleCalendar::read(rule.calendar, rule.zone, what);
    if (!calendar)
        return false;
    std::optional<std::int64_t> instant = calendar->upcoming(rule.since, now);
    // An empty next together with a true return means that the calendar was read but has nothing
    // left to come; an unreadable one returned false above.
    next = instant ? std::optional(rfc3339(*instant, *calendar->zone())) : std::nullopt;
    return true;
}

void print_table(const std::vector<Listed> &listed)
{
    std::vector<std::vector<std::string>> rows = {{"NAME", "TYPE", "CALENDAR", "NEXT"}};
    // Stored text goes through printable() cell by cell. A "-" stands both for a rule with nothing
    // left and for one that could not be read.
    for (const Listed &entry : listed)
        rows.push_back({printable(entry.rule.scheduled_by), printable(entry.rule.event_type),
                        printable(entry.rule.calendar), entry.next.value_or("-")});
    fputs(morrow::format_table(rows).c_str(), stdout);
}

void print_json(const std::vector<Listed> &listed)
{
    // Makes a quoted, escaped JSON string. With the replace handler, bytes that are not UTF-8
    // become U+FFFD; the default handler would throw.
    auto text = [](const std::string &value) {
        return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string out = "[";
    for (const Listed &entry : listed) {
        // The size is 1 only while out holds just "[", so the first entry gets no comma before it.
        out += out.size() == 1 ? "\n  " : ",\n  ";
        out += "{\"eventtype\":" + text(entry.rule.event_type) + ",\"scheduledby\":" + text(entry.rule.scheduled_by) +
               ",\"calendar\":" + text(entry.rule.calendar) + ",\"zone\":" + text(entry.rule.zone) +
               ",\"next\":" + (entry.next ? text(*entry.next) : "null") + "}";
    }
    // With no rules the closing bracket follows directly, giving "[]" on one line.
    out += listed.empty() ? "]\n" : "\n]\n";
    fputs(out.c_str(), stdout);
}

// A rule that cannot be read is listed with no next time, and said so.
[[noreturn]] void list_command(bool json)
{
    std::vector<morrow::RepeatRule> rules;
    std::string reason;
    if (!morrow::read_rules(rules, reason)) {
        fprintf(stderr, "morrowrepeat: cannot read the schedule: %s\n", reason.c_str());
        exit(1);
    }
    // Read once, so that the next times of all rules are reckoned from the same moment.
    CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
    std::vector<Listed> listed;
    std::vector<std::string> unreadable;
    // By reference, because each entry keeps a reference to its rule; a copy made by the loop
    // would be gone after its turn.
    for (const morrow::RepeatRule &rule : rules) {
        Listed entry{rule, std::nullopt};
        std::string what;
        // On failure entry.next is still empty and the rule is listed all the same; the message
        // waits until the listing is out.
        if (!next_of(rule, now, entry.next, what))
            unreadable.push_back(printable(morrow::unreadable_rule(rule, what)));
        listed.push_back(std::move(entry));
    }
    if (json)
        print_json(listed);
    else
        print_table(listed);
    // Flushed here because exit() would flush without reporting a failure, and a listing cut short
    // by a full disk would end with 0.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("morrowrepeat: standard output");
        exit(1);
    }
    for (const std::string &line : unreadable)
        fprintf(stderr, "morrowrepeat: %s\n", line.c_str());
    // One unreadable rule is enough for status 1, even though the listing was printed whole.
    exit(unreadable.empty() ? 0 : 1);
}

// Walks forward from one occurrence to the next, printing each, until the count is reached or the
// calendar has no more; running out early still ends with 0.
[[noreturn]] void next_command(const char *calendar, unsigned long long count, std::optional<std::int64_t> from)
{
    morrow::CalendarExpression expression = read_calendar(calendar);
    Zone local;
    // Points into expression or local, both of which last until the process exits.
    const morrow::TimeZone *zone = &zone_of(expression, local);
    std::int64_t after = from ? *from : morrow::unix_microseconds(CFAbsoluteTimeGetCurrent());
    for (; count > 0; count--) {
        std::optional<std::int64_t> instant = morrow::next_occurrence(expression, *zone, after);
        if (!instant)
            break;
        fputs((rfc3339(*instant, *zone) + "\n").c_str(), stdout);
        // The search resumes from the instant just printed. The loop relies on next_occurrence
        // giving a later instant, or it would print the same line again.
        after = *instant;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("morrowrepeat: standard output");
        exit(1);
    }
    exit(0);
}

}  // namespace

// Collects the options first, then checks them against the chosen use, then counts the operands.
// Checking after the scan makes the order of options irrelevant: "--json --list" works like
// "--list --json".
int main(int argc, char *argv[])
{
    // Starting at 256 keeps these values clear of the option letters and of the ':' and '?' that
    // getopt_long returns.
    enum { kRemove = 256, kList, kJson, kNext, kFrom, kVersion };
    static const option kOptions[] = {
        {"remove", no_argument, nullptr, kRemove},
        {"list", no_argument, nullptr, kList},
        {"json", no_argument, nullptr, kJson},
        {"next", no_argument, nullptr, kNext},
        {"from", required_argument, nullptr, kFrom},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    enum class Mode { add, remove, list, next } mode = Mode::add;
    const char *name = nullptr;
    const char *count = nullptr;
    const char *from = nullptr;
    bool json = false;
    // The option that set the mode, for messages. It is null only while the mode is still add.
    const char *mode_option = nullptr;
    auto choose = [&](Mode chosen, const char *option) {
        // Repeating the same option is accepted; "--list --next" is refused, with --next named
        // first and --list as the one it clashes with.
        if (mode != Mode::add && mode != chosen)
            misuse(std::string(option) + " cannot be used with " + mode_option);
        mode = chosen;
        mode_option = option;
    };
    int option;
    // "+": options end at the first operand; nothing is reordered. ':':
    // a missing value is told apart from an unknown option.
    opterr = 0;
    while ((option = getopt_long(argc, argv, "+:n:c:h", kOptions, nullptr)) != -1) {
        switch (option) {
        case 'n':
            name = optarg;
            break;
        case 'c':
            count = optarg;
            break;
        case kRemove:
            choose(Mode::remove, "--remove");
            break;
        case kList:
            choose(Mode::list, "--list");
            break;
        case kNext:
            choose(Mode::next, "--next");
            break;
        case kJson:
            json = true;
            break;
        case kFrom:
            from = optarg;
            break;
        case 'h':
            usage(stdout, 0);
        case kVersion:
            puts("morrowrepeat " MORROW_VERSION);
            exit(0);
        case ':':
            // The option without its value was the last argument, and optind has already moved
            // past it.
            misuse(std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            misuse(std::string("unknown option '") +
                   (optopt ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1])) + "'");
        }
    }
    int operands = argc - optind;
    char **operand = argv + optind;

    // Each option belongs to one use.
    bool listing = mode == Mode::list, forecasting = mode == Mode::next;
    if (json && !listing)
        misuse("--json needs --list");
    if ((count || from) && !forecasting)
        misuse(std::string(count ? "-c" : "--from") + " needs --next");
    // mode_option is set here, since only choose() can have made the mode list or next.
    if (name && (listing || forecasting))
        misuse(std::string("-n cannot be used with ") + mode_option);
    // The operands each use takes.
    int wanted = mode == Mode::add ? 2 : mode == Mode::list ? 0 : 1;
    if (operands < wanted)
        misuse("missing operand");
    if (operands > wanted) {
        // Options stop at the first operand, so "wake daily -n x" leaves four operands; the third,
        // "-n", is the extra one and brings the hint about order.
        const char *extra = operand[wanted];
        misuse(std::string("extra operand '") + extra + "'" +
               (extra[0] == '-' ? " (options come before the operands)" : ""));
    }

    // The cases need no break, as no command returns.
    switch (mode) {
    case Mode::add:
        add_command(operand[0], operand[1], name ? name : "morrowrepeat");
    case Mode::remove:
        remove_command(operand[0], name ? std::optional<std::string>(name) : std::nullopt);
    case Mode::list:
        list_command(json);
    case Mode::next: {
        // The value is parsed only here; the checks above have already refused -c and --from in
        // the other uses.
        std::optional<unsigned long long> times = count ? read_count(count) : std::optional(5ULL);
        if (!times)
            misuse(std::string("bad count '") + count + "': a whole number of 1 or more");
        std::optional<std::int64_t> start = from ? read_from(from) : std::nullopt;
        // start is also empty when --from was not given, which next_command takes as now; only a
        // given but unreadable time is an error.
        if (from && !start)
            misuse(std::string("bad time '") + from + "' for --from");
        next_command(operand[0], *times, start);
    }
    }
}
