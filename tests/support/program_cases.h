// Running the built program over a table of cases, in a folder of its own: each case's
// standard output, standard error and exit status checked exactly (or the errors' start,
// where they end with the host's own words).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace testing_support {

struct ProgramCase {
    std::vector<std::string> args;
    int status;
    std::string output;
    std::string errors;
    bool errors_start_only = false;  // `errors` is how standard error begins
};

// A test whose program runs in `folder`, a fresh temporary folder.
class ProgramTest : public ::testing::Test {
protected:
    ProgramResult morvask(const std::vector<std::string>& args) { return run_morvask(args, folder.path()); }

    void check(const std::vector<ProgramCase>& cases) {
        for (const ProgramCase& c : cases) {
            const ProgramResult result = morvask(c.args);
            std::string shown;
            for (const std::string& arg : c.args) shown += "'" + arg + "' ";
            EXPECT_EQ(result.status, c.status) << shown;
            EXPECT_EQ(result.output, c.output) << shown;
            if (c.errors_start_only) {
                EXPECT_EQ(result.errors.substr(0, c.errors.size()), c.errors) << shown;
            } else {
                EXPECT_EQ(result.errors, c.errors) << shown;
            }
        }
    }

    TempDir folder;
};

}  // namespace testing_support
