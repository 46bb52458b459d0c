#include "platform/store_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

using morrow::test::TempDir;

// The temporary a new version is written in has its mode whatever the
// umask, sits beside the file under the name remove_leftovers takes away,
// and nothing is left of a failed one.
TEST(StoreFileTest, TemporaryHasItsModeBesideTheFileAndGoesAsALeftover)
{
    TempDir dir;
    std::string path = dir.file("schedule.db-list");
    for (mode_t mode : {mode_t{0644}, mode_t{0600}}) {
        SCOPED_TRACE(mode);
        mode_t saved = umask(0777);
        std::string temporary;
        int fd = -1;
        std::optional<morrow::Failure> failure = morrow::create_temporary(path, mode, temporary, fd);
        umask(saved);
        ASSERT_FALSE(failure) << failure->reason;
        struct stat status {};
        ASSERT_EQ(fstat(fd, &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        EXPECT_EQ(write(fd, "x", 1), 1);
        close(fd);
        EXPECT_EQ(temporary.rfind(path + ".new-", 0), 0u) << temporary;
        morrow::remove_leftovers(path);
        EXPECT_FALSE(std::filesystem::exists(temporary));
    }

    std::string temporary;
    int fd = -1;
    std::optional<morrow::Failure> failure = morrow::create_temporary(dir.file("gone/list"), 0644, temporary, fd);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->reason.find("cannot create " + dir.file("gone/list") + ".new-"), std::string::npos)
        << failure->reason;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
