// The repeating rules as every user reads them: a file beside the database,
// readable by all, written whole under a temporary name and renamed into
// place after every commit that changes a rule, with the store's lock
// held. Rules change seldom (at most once per occurrence), so the file is
// never appended to. Without a rule there is no file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/published_bytes.h"
#include "platform/schedule.h"
#include "platform/store_failure.h"

namespace morrow {

std::optional<Failure> publish_rules(const std::string &path, const Origin &origin,
                                     const std::vector<RepeatRule> &rules);

// The rules as published, and what they were derived from; a missing file
// is no rule (a store that never had any, or one of an earlier release),
// with `origin` left as it was.
std::optional<Failure> read_published_rules(const std::string &path, std::vector<RepeatRule> &rules,
                                            std::optional<Origin> &origin);

}  // namespace morrow
