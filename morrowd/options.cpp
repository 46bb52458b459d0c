#include "morrowd/options.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>

#include "morrowd/command.h"

namespace morrow {
namespace {

const char kUsage[] =
    "usage: morrowd [--once] [--dry-run] [--grace SECONDS] [--sysfs DIR] [--rtc NAME]\n"
    "               [--sleep-mode MODE] [--warn MINUTES] [--stay-awake MINUTES] [--runtime-dir DIR]\n"
    "               [--suspend-command CMD] [--poweroff-command CMD]\n"
    "\tcarry out the scheduled power events at their times\n"
    "\t--once                  carry out what is due, arm the RTC, and exit\n"
    "\t--dry-run               print what would be done and when; change nothing\n"
    "\t--grace SECONDS         how late a sleep or shutdown may still run (default 60)\n"
    "\t--sysfs DIR             where sysfs is (default /sys)\n"
    "\t--rtc NAME              the RTC to power on with (default: the first rtcN with a wake alarm)\n"
    "\t--sleep-mode MODE       suspend, hibernate, hybrid-sleep or suspend-then-hibernate\n"
    "\t                        for a sleep event (default suspend)\n"
    "\t--warn MINUTES          tell logged-in users this long before a sleep or shutdown, and a\n"
    "\t                        minute before (default 5; 0: never)\n"
    "\t--stay-awake MINUTES    after a timed wake, keep an idle policy from putting the\n"
    "\t                        machine back to sleep this long (default 10; 0: not at all)\n"
    "\t--runtime-dir DIR       where the login records (utmp) and nologin are (default /run)\n"
    "\t--suspend-command CMD   run for a sleep event (default: ask logind, else \"systemctl suspend\")\n"
    "\t--poweroff-command CMD  run for a shutdown event (default: ask logind, else \"systemctl poweroff\")\n"
    "\t-h, --help              show this text\n"
    "\t--version               show the version\n";

[[noreturn]] void usage(FILE *out, int status)
{
    fputs(kUsage, out);
    exit(status);
}

bool parse_seconds(const char *text, double &value)
{
    // strtod would also take leading blanks, a sign, "inf" and "nan".
    if (!std::isdigit(static_cast<unsigned char>(*text)) && *text != '.')
        return false;
    char *end = nullptr;
    errno = 0;
    value = strtod(text, &end);
    return *end == '\0' && errno == 0 && std::isfinite(value) && value >= 0 &&
           !std::strchr(text, 'x') && !std::strchr(text, 'X');
}

}  // namespace

Options parse_options(int argc, char **argv)
{
    enum { kGrace = 256, kSysfs, kRtc, kSleepMode, kWarn, kStayAwake, kRuntimeDir, kSuspend, kPoweroff, kVersion };
    static const option kLong[] = {
        {"once", no_argument, nullptr, 'o'},
        {"dry-run", no_argument, nullptr, 'n'},
        {"grace", required_argument, nullptr, kGrace},
        {"sysfs", required_argument, nullptr, kSysfs},
        {"rtc", required_argument, nullptr, kRtc},
        {"sleep-mode", required_argument, nullptr, kSleepMode},
        {"warn", required_argument, nullptr, kWarn},
        {"stay-awake", required_argument, nullptr, kStayAwake},
        {"runtime-dir", required_argument, nullptr, kRuntimeDir},
        {"suspend-command", required_argument, nullptr, kSuspend},
        {"poweroff-command", required_argument, nullptr, kPoweroff},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;
    int c;
    // '+': options end at the first operand, and there must be none.
    while ((c = getopt_long(argc, argv, "+h", kLong, nullptr)) != -1) {
        switch (c) {
        case 'o': options.once = true; break;
        case 'n': options.dry_run = true; break;
        case kGrace:
            if (!parse_seconds(optarg, options.grace))
                usage(stderr, 2);
            break;
        case kSysfs: options.sysfs = optarg; break;
        case kRtc: options.rtc = optarg; break;
        case kSleepMode: {
            auto mode = std::find_if(std::begin(kSleepModes), std::end(kSleepModes),
                                     [](const SleepMode &mode) { return std::strcmp(mode.name, optarg) == 0; });
            if (mode == std::end(kSleepModes))
                usage(stderr, 2);
            options.sleep_mode = mode;
            if (!options.suspend_given)
                options.suspend = std::string("systemctl ") + mode->verb;
            break;
        }
        // Minutes, a fraction of one too.
        case kWarn:
        case kStayAwake: {
            double &seconds = c == kWarn ? options.warn : options.stay_awake;
            if (!parse_seconds(optarg, seconds))
                usage(stderr, 2);
            seconds *= 60;
            break;
        }
        case kRuntimeDir: options.runtime_dir = optarg; break;
        case kSuspend:
            options.suspend = optarg;
            options.suspend_given = true;
            break;
        case kPoweroff:
            options.poweroff = optarg;
            options.poweroff_given = true;
            break;
        case 'h': usage(stdout, 0);
        case kVersion:
            puts("morrowd " MORROW_VERSION);
            exit(0);
        default: usage(stderr, 2);
        }
    }
    if (optind != argc || options.sysfs.empty() || options.runtime_dir.empty() ||
        options.rtc.find('/') != std::string::npos ||
        options.rtc == "." || options.rtc == ".." || split_command(options.suspend).empty() ||
        split_command(options.poweroff).empty())
        usage(stderr, 2);
    return options;
}

}  // namespace morrow
