// lfs on the host's own file system against Debian's lua5.2 with its
// lua-filesystem: one file of cases (fixtures/lfs_cases.lua), each run in
// an empty directory of its own, must print the same lines.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr char REFERENCE_LUA[] = "/usr/bin/lua5.2";

struct run_result {
    std::string output;
    int status;
};

// Runs the command in a fresh directory under the test's temporary one.
run_result run_in_empty_directory(const std::string &command)
{
    std::string directory = testing::TempDir() + "lfs_XXXXXX";
    if (mkdtemp(directory.data()) == nullptr)
        return {"mkdtemp failed", -1};
    std::string line = "cd '" + directory + "' && " + command + " 2>&1";
    run_result result = {"", -1};
    FILE *pipe = popen(line.c_str(), "r");
    if (pipe == nullptr)
        return {"popen failed", -1};
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, count);
    result.status = pclose(pipe);
    std::string cleanup = "rm -rf '" + directory + "'";
    if (system(cleanup.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << directory;
    return result;
}

bool reference_has_lfs()
{
    std::string probe = std::string(REFERENCE_LUA) + " -e 'require \"lfs\"' 2>/dev/null";
    return access(REFERENCE_LUA, X_OK) == 0 && system(probe.c_str()) == 0;
}

TEST(Lfs, CasesMatchTheReference)
{
    if (!reference_has_lfs())
        GTEST_SKIP() << REFERENCE_LUA << " with lua-filesystem is not installed (tools/setup.sh)";
    run_result expected = run_in_empty_directory(std::string(REFERENCE_LUA) + " " QB_LFS_CASES);
    ASSERT_EQ(expected.status, 0) << expected.output;
    run_result mine = run_in_empty_directory(QB_LFS_RUN " " QB_LFS_CASES);
    ASSERT_EQ(mine.status, 0) << mine.output;
    EXPECT_EQ(mine.output, expected.output);
}

} // namespace
