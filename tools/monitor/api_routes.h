// What each path of the monitoring API serves, from the box's copies.
#pragma once

#include <string_view>

#include "http_server.h"
#include "snapshot_box.h"

namespace orvtool::monitor {

// "/", "/api/summary", "/api/history", "/metrics"; 404 for anything else.
HttpContent api_content(const SnapshotBox& box, std::string_view path);

// api_content, with each document made once per version of the box and
// kept for the requests until the next, or for a quarter of a second at
// most (the figures' age in it is then that old at most): a client asking
// as fast as it can costs copies, not JSON or metrics made anew. pre: called on one thread
// at a time (the server's); box outlives it.
ContentFunction api_content_per_version(const SnapshotBox& box);

}  // namespace orvtool::monitor
