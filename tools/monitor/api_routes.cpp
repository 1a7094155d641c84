#include "api_routes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>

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

ContentFunction api_content_per_version(const SnapshotBox& box) {
    // The documents that change with the box; anything else is made each
    // time (a fixed page or a 404), so no path a client makes up is kept.
    static constexpr std::string_view kKept[] = {"/api/summary", "/api/history", "/metrics"};
    // The documents say how old their figures are, so one is also made
    // again once it is older than this: figures that stop coming read
    // stale though the version stays.
    static constexpr std::chrono::milliseconds kLongest{250};
    struct Kept {
        std::optional<uint64_t> version;
        std::chrono::steady_clock::time_point made;
        HttpContent content;
    };
    auto kept = std::make_shared<std::array<Kept, std::size(kKept)>>();
    return [&box, kept](std::string_view path) {
        const auto at = std::find(std::begin(kKept), std::end(kKept), path);
        if (at == std::end(kKept)) return api_content(box, path);
        Kept& slot = (*kept)[static_cast<size_t>(at - std::begin(kKept))];
        // The version first: the copy behind the content is then at least
        // as new as the version it is kept under.
        const uint64_t version = box.version();
        const auto now = std::chrono::steady_clock::now();
        if (slot.version != version || now - slot.made > kLongest) slot = {version, now, api_content(box, path)};
        return slot.content;
    };
}

}  // namespace orvtool::monitor
