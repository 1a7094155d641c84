// What each path of the monitoring API serves, from the box's copies.
#pragma once

#include <string_view>

#include "http_server.h"
#include "snapshot_box.h"

namespace orvtool::monitor {

// "/", "/api/summary", "/api/history", "/metrics"; 404 for anything else.
HttpContent api_content(const SnapshotBox& box, std::string_view path);

}  // namespace orvtool::monitor
