// `orvandelix mine --api 0` under test: the address it says it serves at,
// and fetches from it while the tool runs (its output read meanwhile, so
// that its pipes never fill).
#pragma once

#include <optional>
#include <string>

#include "http_client.h"
#include "mine_run.h"

namespace orvtool::testing {

// The port of the "api" JSON event, once the tool has said it; 0 if not.
inline uint16_t api_port_of(RunningTool& tool) {
    if (!tool.wait_for_out("\"event\":\"api\"", std::chrono::seconds(60))) return 0;
    for (const nlohmann::json& line : events_of(json_lines(tool.out().substr(0, tool.out().rfind('\n') + 1)), "api")) {
        const std::string address = line.value("address", "");
        if (address.rfind("127.0.0.1:", 0) != 0) return 0;
        return static_cast<uint16_t>(std::stoi(address.substr(10)));
    }
    return 0;
}

inline std::optional<std::string> fetch(RunningTool& tool, uint16_t port, const std::string& path) {
    tool.wait_for_out("\x01", std::chrono::seconds(0));
    return http_get(port, path);
}

inline nlohmann::json summary_of(RunningTool& tool, uint16_t port) {
    return nlohmann::json::parse(body_of(fetch(tool, port, "/api/summary")), nullptr, false);
}

}  // namespace orvtool::testing
