// Fuzzes the calendar reader, which takes a user's text: every text either
// is refused with a reason or reads into an expression whose normalized
// form reads back into the same form; the instants an accepted expression
// gives, in a zone with clock changes, each come strictly after the one
// before, and none from a base after the last.
#include <stdint.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "platform/calendar_expression.h"
#include "platform/calendar_next.h"

namespace {

// 2026-03-29 00:30 UTC, just before Europe/Berlin's spring change.
constexpr std::int64_t kBase = 1774744200LL * 1000000;

CFTimeZoneRef berlin = nullptr;

[[noreturn]] void fail(const std::string &text, const std::string &why)
{
    std::fprintf(stderr, "calendar '%s': %s\n", text.c_str(), why.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("TZ", "UTC", 1);
    berlin = morrow::create_named_zone("Europe/Berlin");
    if (!berlin)
        fail("", "no Europe/Berlin zone");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string what;
    std::optional<morrow::CalendarExpression> expression = morrow::parse_calendar_expression(text, what);
    if (!expression) {
        if (what.empty())
            fail(text, "refused without a reason");
        return 0;
    }
    std::string form = morrow::normalized(*expression);
    std::optional<morrow::CalendarExpression> again = morrow::parse_calendar_expression(form, what);
    if (!again)
        fail(text, "normalized form '" + form + "' does not read: " + what);
    if (morrow::normalized(*again) != form)
        fail(text, "normalized form '" + form + "' reads as '" + morrow::normalized(*again) + "'");

    std::int64_t after = kBase;
    for (int i = 0; i < 4; i++) {
        std::optional<std::int64_t> next = morrow::next_occurrence(*expression, *berlin, after);
        if (!next)
            break;
        if (*next <= after)
            fail(text, "instant " + std::to_string(*next) + " not after " + std::to_string(after));
        after = *next;
    }
    return 0;
}
