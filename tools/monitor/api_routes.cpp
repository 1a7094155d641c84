/*
 * Maps a request path to status, media type and body, asking the box anew on each call. Paths must
 * match exactly: "/metrics/" gets 404, and a query string has to be cut off beforehand.
 */
#include "api_routes.h"

#include "api_json.h"
#include "dashboard_page.h"
#include "metrics_text.h"

namespace orvtool::monitor {

HttpContent api_content(const SnapshotBox& box, std::string_view path) {
    if (path == "/") return {200, "text/html; charset=utf-8", DASHBOARD_PAGE, DASHBOARD_CONTENT_SECURITY_POLICY};
    if (path == "/api/summary") return {200, "application/json", summary_json(box.snapshot()), {}};
    if (path == "/api/history") return {200, "application/json", history_json(box.history()), {}};
    if (path == "/metrics") return {200, METRICS_CONTENT_TYPE, metrics_text(box.snapshot()), {}};
    return {404, "text/plain; charset=utf-8", "not found\n", {}};
}

}  // namespace orvtool::monitor
