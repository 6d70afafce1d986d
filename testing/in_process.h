// Runs of klaricom inside the test process, so that a test can put a hook
// into the platform's seam.
#pragma once

#include <string>
#include <vector>

#include "testing/tree.h"

namespace testing_support {

// Runs the whole program with the words in the directory cwd, capturing its
// standard output and standard error.
RunResult RunInProcess(const std::vector<std::string>& words, const std::string& cwd);

}  // namespace testing_support
