// Headless Chromium for the tests of the dashboard page: where it is (none
// where the chromium package is not installed) and one run of it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace orvtool::testing {

inline std::string chromium_path() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (std::filesystem::exists(candidate)) return candidate;
    return "";
}

// Chromium with a profile of its own; its output (the DOM, or nothing for
// a screenshot) on success.
inline RunResult run_chromium(const std::string& profile, const std::vector<std::string>& args) {
    RunOptions options;
    options.executable = chromium_path();
    options.env.push_back({"HOME", profile});
    std::vector<std::string> all = {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                    "--disable-extensions", "--user-data-dir=" + profile + "/profile"};
    all.insert(all.end(), args.begin(), args.end());
    return run_tool(all, options, std::chrono::seconds(120));
}

}  // namespace orvtool::testing
