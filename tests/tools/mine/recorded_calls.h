// The calls the recording stand-in for the library wrote down (one line per
// call, in the file ORVANDELIX_FAKE_CALLS names), read back while the tool
// runs.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "mine_run.h"

namespace orvtool::testing {

class RecordedCalls {
public:
    explicit RecordedCalls(std::string path) : path_(std::move(path)) {}
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Waits until the calls from position `from` on hold `sequence`, in order
    // and back to back; returns the position after it, or 0.
    size_t wait_for(const std::vector<std::string>& sequence, size_t from, RunningTool& tool) const {
        const auto deadline = std::chrono::steady_clock::now() + kShareWait;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> calls = lines();
            if (calls.size() >= from) {
                const auto at = std::search(calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end(),
                                            sequence.begin(), sequence.end());
                if (at != calls.end()) return static_cast<size_t>(at - calls.begin()) + sequence.size();
            }
            tool.wait_for_out("\x01", std::chrono::seconds(0));
        }
        return 0;
    }

private:
    std::string path_;
};

}  // namespace orvtool::testing
