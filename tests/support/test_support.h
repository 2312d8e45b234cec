// Helpers shared by the tests: running the real programs, temporary files.
#pragma once
#include <string>
#include <vector>

struct RunResult {
    int status;          // exit code, or 128 + signal number
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs a program with the arguments, no standard input, and a time limit in seconds.
RunResult run_program(const std::string &path, const std::vector<std::string> &args,
                      double timeout_seconds = 20.0);

// Path of a built program in the build folder ("vexa-pc64").
std::string program_path(const std::string &name);

// A fresh empty folder under the system's temporary folder, removed at exit.
std::string make_temp_dir();
