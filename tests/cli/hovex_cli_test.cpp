// The accelerator options on the real programs: this host has no hovex
// driver, so the program says so at start-up and runs translated code.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <csignal>
#include <string>

namespace {

const char no_driver[] = "Could not open '\\\\.\\hovex' - VEXA acceleration layer not activated: 2\n";

// The program runs until the time limit ends it: the options are accepted and
// nothing stops it at start-up.
RunResult run_briefly(const char *program, const std::vector<std::string> &args)
{
    return run_program(program_path(program), args, 2.0);
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(HovexCli, OptionsAreAcceptedAndTwoCpusNeverOpenTheDevice)
{
    for (const char *program : {"vexa-pc64", "vexa-pc32"}) {
        for (const char *opt : {"-enable-hovex", "-kernel-hovex"}) {
            RunResult r = run_briefly(program, {opt, "-smp", "2", "-nographic"});
            EXPECT_EQ(r.status, 128 + SIGKILL) << program << " " << opt << ": " << r.err;
            EXPECT_EQ(r.err.find("hovex"), std::string::npos) << r.err;
        }
    }
}

// Needs the board to create its CPU at start-up, which calls the attach.
TEST(HovexCli, MissingDriverIsReportedOnceAndTheProgramRuns)
{
    for (const char *program : {"vexa-pc64", "vexa-pc32"}) {
        RunResult r = run_briefly(program, {"-enable-hovex", "-nographic"});
        EXPECT_EQ(r.status, 128 + SIGKILL) << program << ": " << r.err;
        EXPECT_EQ(count(r.err, no_driver), 1) << program << ": " << r.err;
    }
}

} // namespace
