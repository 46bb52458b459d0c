// Helpers for tests that call the platform layer in-process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/object.h"

namespace morrow::test {

struct Releaser {
    void operator()(const morrow::Object *object) const { CFRelease(object); }
};

// A platform object that this test made and releases.
template <typename T>
using Owned = std::unique_ptr<const T, Releaser>;

// For tests that set TZ: the zone is process-wide state, so each test
// gives the next one the TZ it found.
class ZoneTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (const char *zone = getenv("TZ"))
            saved_ = zone;
    }

    void TearDown() override
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace morrow::test
