// A power manager for tests: it plays back a script of list copies and
// answers to cancel calls, and logs every call it gets, so that a program
// linked against it can be run through any sequence of lists.
//
// The script, in the file that MORROW_SCRIPT names, one directive a line:
//   now <seconds>                        the instant the clock answers
//   record <label> <eventtype> <scheduledby> <time>
//                                        "-" for a missing value, "" for
//                                        the empty string; time relative
//                                        to now
//   copy <label>...                      the next copy (no labels: empty)
//   copy null                            the next copy returns nothing
//   answer <status>                      the next cancel call's answer
// The log, in the file that MORROW_SCRIPT_LOG names, gets a line a call:
//   copy
//   cancel <time> "<scheduledby>" <eventtype>   ("null" for a null value)
//   schedule <time> "<scheduledby>" <eventtype>
// A copy or cancel beyond the script logs "unscripted" and answers null or
// a refusal.
#include <stdio.h>
#include <stdlib.h>

#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixed_clock.h"
#include "platform/power_event.h"

namespace {

struct Entry {
    std::optional<std::string> event_type;
    std::optional<std::string> scheduled_by;
    std::optional<double> time;
};

struct Script {
    std::map<std::string, Entry> records;
    std::deque<std::optional<std::vector<std::string>>> copies;
    std::deque<IOReturn> answers;
    FILE *log = nullptr;

    Script()
    {
        const char *script_path = getenv("MORROW_SCRIPT");
        const char *log_path = getenv("MORROW_SCRIPT_LOG");
        if (!script_path || !log_path || !(log = fopen(log_path, "w"))) {
            fprintf(stderr, "scripted power manager: MORROW_SCRIPT and MORROW_SCRIPT_LOG must name files\n");
            exit(99);
        }
        std::ifstream in(script_path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string directive;
            words >> directive;
            if (directive == "now") {
                words >> morrow::test::fixed_now;
            } else if (directive == "record") {
                std::string label, type, name, time;
                words >> label >> type >> name >> time;
                records[label] = {value(type), value(name),
                                  time == "-" ? std::nullopt : std::optional<double>(std::stod(time))};
            } else if (directive == "copy") {
                std::vector<std::string> labels;
                std::string label;
                while (words >> label)
                    labels.push_back(label);
                if (labels.size() == 1 && labels[0] == "null")
                    copies.emplace_back(std::nullopt);
                else
                    copies.emplace_back(labels);
            } else if (directive == "answer") {
                IOReturn answer;
                words >> answer;
                answers.push_back(answer);
            }
        }
    }

    static std::optional<std::string> value(const std::string &word)
    {
        if (word == "-")
            return std::nullopt;
        return word == "\"\"" ? "" : word;
    }

    void log_call(const char *call, CFDateRef time, CFStringRef name, CFStringRef type)
    {
        std::string line = call;
        if (time) {
            std::ostringstream relative;
            relative << time->at() - morrow::test::fixed_now;
            line += " " + relative.str();
        } else {
            line += " null";
        }
        line += name ? " \"" + name->utf8() + "\"" : " null";
        line += type ? " " + type->utf8() : " null";
        fprintf(log, "%s\n", line.c_str());
        fflush(log);
    }
};

Script script;

}  // namespace

IOReturn IOPMSchedulePowerEvent(CFDateRef time, CFStringRef scheduled_by, CFStringRef event_type)
{
    script.log_call("schedule", time, scheduled_by, event_type);
    return kIOReturnSuccess;
}

CFArrayRef IOPMCopyScheduledPowerEvents()
{
    if (script.copies.empty()) {
        fprintf(script.log, "unscripted copy\n");
        fflush(script.log);
        return nullptr;
    }
    fprintf(script.log, "copy\n");
    fflush(script.log);
    std::optional<std::vector<std::string>> labels = script.copies.front();
    script.copies.pop_front();
    if (!labels)
        return nullptr;
    auto list = std::make_shared<morrow::EventList>();
    for (const std::string &label : *labels) {
        const Entry &entry = script.records.at(label);
        std::optional<double> time;
        if (entry.time)
            time = morrow::test::fixed_now + *entry.time;
        list->add(time, static_cast<std::int64_t>(list->size()), entry.scheduled_by, entry.event_type);
    }
    return new morrow::Array(list);
}

IOReturn IOPMCancelScheduledPowerEvent(CFDateRef time, CFStringRef scheduled_by, CFStringRef event_type)
{
    script.log_call("cancel", time, scheduled_by, event_type);
    if (script.answers.empty()) {
        fprintf(script.log, "unscripted cancel\n");
        fflush(script.log);
        return kPowerEventNotFound;
    }
    IOReturn answer = script.answers.front();
    script.answers.pop_front();
    return answer;
}

const char *PowerEventLastError()
{
    return "the scripted copy returned nothing";
}
