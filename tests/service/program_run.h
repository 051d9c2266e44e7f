#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tshb::test {

// What a short run of a program left: its exit status (nothing when it did not end within the
// time allowed and was killed), and what it wrote.
struct ProgramRun {
    std::optional<int> status;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with the arguments, stdin closed, in the caller's namespaces, and waits
// at most `bound` for its end; a program still running then is killed and reaped. env: the
// child's whole environment, or nothing for the caller's.
ProgramRun RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
                      const std::optional<std::vector<std::string>>& env = std::nullopt);

} // namespace tshb::test
