#include "api_routes.h"

#include <chrono>

#include "api_json.h"
#include "dashboard_page.h"
#include "metrics_text.h"

namespace orvtool::monitor {
namespace {

// Stamped with the serving time, which tells how old its figures are.
MinerSnapshot served_snapshot(const SnapshotBox& box) {
    MinerSnapshot snapshot = box.snapshot();
    snapshot.served_unix_time =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return snapshot;
}

}  // namespace

HttpContent api_content(const SnapshotBox& box, std::string_view path) {
    if (path == "/") return {200, "text/html; charset=utf-8", DASHBOARD_PAGE, DASHBOARD_CONTENT_SECURITY_POLICY};
    if (path == "/api/summary") return {200, "application/json", summary_json(served_snapshot(box)), {}};
    if (path == "/api/history") return {200, "application/json", history_json(box.history()), {}};
    if (path == "/metrics") return {200, METRICS_CONTENT_TYPE, metrics_text(served_snapshot(box)), {}};
    return {404, "text/plain; charset=utf-8", "not found\n", {}};
}

}  // namespace orvtool::monitor
