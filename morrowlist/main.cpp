// morrowlist: show the machine-wide list of scheduled power events.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exact_decimal.h"
#include "platform/calendar.h"
#include "platform/power_event.h"

namespace {

const char kUsage[] =
    "usage: morrowlist [--json]\n"
    "\tshow the scheduled power events in time order\n"
    "\t--json  one JSON object per event: eventtype, scheduledby, time, epoch\n";

[[noreturn]] void usage(FILE *out, int status)
{
    fputs(kUsage, out);
    exit(status);
}

struct Event {
    const morrow::Date *time;
    const morrow::String *scheduled_by;
    const morrow::String *event_type;
};

Event event_at(CFArrayRef list, CFIndex index)
{
    auto record = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, index));
    return {static_cast<CFDateRef>(CFDictionaryGetValue(record, kPowerEventTimeKey)),
            static_cast<CFStringRef>(CFDictionaryGetValue(record, kPowerEventScheduledByKey)),
            static_cast<CFStringRef>(CFDictionaryGetValue(record, kPowerEventTypeKey))};
}

// Local wall-clock reading of an instant, and the zone's offset then.
struct Reading {
    CFGregorianDate date;
    std::int64_t offset;
    std::string abbreviation;
};

Reading read_clock(CFAbsoluteTime at, CFTimeZoneRef zone)
{
    std::int64_t whole = static_cast<std::int64_t>(std::floor(std::fmax(std::fmin(at, 1e17), -1e17)));
    return {CFAbsoluteTimeGetGregorianDate(std::floor(at), zone), zone->offset_at(whole),
            zone->abbreviation_at(whole)};
}

std::string format_date(const CFGregorianDate &date, char separator)
{
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", static_cast<int>(date.year), date.month,
             date.day, separator, date.hour, date.minute, static_cast<int>(date.second));
    return text;
}

// RFC 3339 holds offsets in whole minutes; an instant whose zone offset
// has seconds (local mean time) is written in UTC instead.
std::string rfc3339(CFAbsoluteTime at, CFTimeZoneRef zone)
{
    Reading reading = read_clock(at, zone);
    if (reading.offset % 60 != 0)
        return format_date(CFAbsoluteTimeGetGregorianDate(std::floor(at), nullptr), 'T') + "Z";
    std::int64_t minutes = reading.offset / 60;
    char offset[16];
    snprintf(offset, sizeof offset, "%c%02d:%02d", minutes < 0 ? '-' : '+',
             static_cast<int>(std::abs(minutes) / 60), static_cast<int>(std::abs(minutes) % 60));
    return format_date(reading.date, 'T') + offset;
}

// Control characters in a name would let it forge lines of the listing.
std::string printable(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

void print_json(CFArrayRef list, CFTimeZoneRef zone)
{
    using nlohmann::ordered_json;
    std::string out = "[";
    for (CFIndex i = 0; i < CFArrayGetCount(list); i++) {
        Event event = event_at(list, i);
        ordered_json object;
        object["eventtype"] = event.event_type ? ordered_json(event.event_type->utf8()) : ordered_json();
        object["scheduledby"] = event.scheduled_by ? ordered_json(event.scheduled_by->utf8()) : ordered_json();
        object["time"] = event.time && std::isfinite(event.time->at()) ? ordered_json(rfc3339(event.time->at(), zone))
                                                                       : ordered_json();
        // nlohmann holds numbers as doubles, which cannot always hold the
        // stored instant moved to the Unix epoch; its exact decimal is
        // appended to the object as text.
        std::string text = object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        text.pop_back();
        text += ",\"epoch\":";
        text += event.time && std::isfinite(event.time->at())
                    ? exact_decimal_sum(event.time->at(), static_cast<std::int64_t>(kCFAbsoluteTimeIntervalSince1970))
                    : "null";
        text += "}";
        out += (i == 0 ? "" : ",") + std::string("\n  ") + text;
    }
    out += CFArrayGetCount(list) == 0 ? "]\n" : "\n]\n";
    fputs(out.c_str(), stdout);
}

void print_table(CFArrayRef list, CFTimeZoneRef zone)
{
    CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
    std::vector<std::vector<std::string>> rows = {{"TIME", "TYPE", "STATUS", "NAME"}};
    for (CFIndex i = 0; i < CFArrayGetCount(list); i++) {
        Event event = event_at(list, i);
        std::string when = "-";
        if (event.time && std::isfinite(event.time->at())) {
            Reading reading = read_clock(event.time->at(), zone);
            when = format_date(reading.date, ' ') + " " + reading.abbreviation;
        }
        bool past = event.time && !(event.time->at() > now);
        rows.push_back({when, event.event_type ? printable(event.event_type->utf8()) : "-",
                        past ? "past" : "pending",
                        event.scheduled_by ? printable(event.scheduled_by->utf8()) : "-"});
    }
    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto &row : rows)
        for (std::size_t column = 0; column < row.size(); column++)
            widths[column] = std::max(widths[column], row[column].size());
    std::string out;
    for (const auto &row : rows) {
        for (std::size_t column = 0; column + 1 < row.size(); column++)
            out += row[column] + std::string(widths[column] - row[column].size() + 2, ' ');
        out += row.back() + "\n";
    }
    fputs(out.c_str(), stdout);
}

}  // namespace

int main(int argc, char *argv[])
{
    static const option kOptions[] = {
        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool json = false;
    int option;
    while ((option = getopt_long(argc, argv, "+h", kOptions, nullptr)) != -1) {
        if (option == 'j')
            json = true;
        else if (option == 'h')
            usage(stdout, 0);
        else
            usage(stderr, 2);
    }
    if (optind < argc)
        usage(stderr, 2);

    CFArrayRef list = IOPMCopyScheduledPowerEvents();
    if (list == nullptr) {
        fprintf(stderr, "morrowlist: cannot read the schedule (the system log has the reason)\n");
        exit(1);
    }
    CFTimeZoneRef zone = CFTimeZoneCopyDefault();
    if (json)
        print_json(list, zone);
    else
        print_table(list, zone);
    CFRelease(zone);
    CFRelease(list);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("morrowlist: standard output");
        exit(1);
    }
    exit(0);
}
