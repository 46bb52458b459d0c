#include "ical.h"

#include <time.h>

#include <cmath>
#include <cstdio>

namespace morrow {

namespace {

// The first and last seconds that a DATE-TIME can write: four-digit years.
constexpr double kFirstWritable = -62167219200.0;  // 0000-01-01T00:00:00Z
constexpr double kLastWritable = 253402300799.0;   // 9999-12-31T23:59:59Z

// "YYYYMMDDTHHMMSSZ" of the second that holds the instant, as the table
// shows it; nothing when iCalendar cannot write it.
std::optional<std::string> utc_date_time(double unix_time)
{
    if (!std::isfinite(unix_time))
        return std::nullopt;
    double second = std::floor(unix_time);
    if (second < kFirstWritable || second > kLastWritable)
        return std::nullopt;
    time_t whole = static_cast<time_t>(second);
    struct tm utc;
    if (gmtime_r(&whole, &utc) == nullptr)
        return std::nullopt;
    char text[80];
    snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// TEXT as RFC 5545 3.3.11 allows it. Line breaks of any convention become
// the escaped newline; other control characters have no escape and are
// not allowed, so they become '?', as in the table.
std::string escape_text(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\\' || c == ';' || c == ',') {
            out += '\\';
            out += c;
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                i++;
            out += "\\n";
        } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
            out += '?';
        } else {
            out += c;
        }
    }
    return out;
}

// Appends one content line, folded so that no line passes 75 octets: a
// continuation starts with a blank, which counts. A cut never falls inside
// a UTF-8 character.
void append_line(std::string &out, const std::string &line)
{
    std::size_t start = 0;
    std::size_t room = 75;
    while (line.size() - start > room) {
        std::size_t cut = start + room;
        while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            cut--;
        out.append(line, start, cut - start);
        out += "\r\n ";
        start = cut;
        room = 74;
    }
    out.append(line, start, std::string::npos);
    out += "\r\n";
}

}  // namespace

Calendar format_calendar(const std::vector<CalendarEvent> &events, double now)
{
    Calendar calendar;
    std::string &out = calendar.text;
    append_line(out, "BEGIN:VCALENDAR");
    append_line(out, "VERSION:2.0");
    append_line(out, "PRODID:-//morrow//morrowlist//EN");
    std::optional<std::string> stamp = utc_date_time(now);
    for (const CalendarEvent &event : events) {
        std::optional<std::string> start = utc_date_time(event.unix_time);
        if (!start || !stamp) {
            calendar.omitted++;
            continue;
        }
        // %.17g gives back the same double, so two events whose times
        // differ by any amount get different UIDs.
        char uid[64];
        snprintf(uid, sizeof uid, "%.17g-%lld@morrow", event.unix_time, static_cast<long long>(event.seq));
        std::string summary = event.event_type;
        if (event.scheduled_by && !event.scheduled_by->empty())
            summary += " (" + *event.scheduled_by + ")";
        append_line(out, "BEGIN:VEVENT");
        append_line(out, std::string("UID:") + uid);
        append_line(out, "DTSTAMP:" + *stamp);
        append_line(out, "DTSTART:" + *start);
        append_line(out, "SUMMARY:" + escape_text(summary));
        // A power event takes no one's time.
        append_line(out, "TRANSP:TRANSPARENT");
        append_line(out, "END:VEVENT");
    }
    append_line(out, "END:VCALENDAR");
    return calendar;
}

}  // namespace morrow
