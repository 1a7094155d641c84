// The page GET / serves, read as the text it is: self-contained, and with
// a script that only ever writes values as text. What it renders is
// checked in a real browser (MineDashboard).
#include <gtest/gtest.h>

#include <string>

#include "monitor/api_routes.h"

namespace orvtool::testing {
namespace {

monitor::HttpContent page() {
    const monitor::SnapshotBox box(monitor::RunFacts{});
    return monitor::api_content(box, "/");
}

TEST(DashboardPage, FetchesNothingFromElsewhereAndWritesNoMarkup) {
    const monitor::HttpContent content = page();
    ASSERT_EQ(content.status, 200);
    EXPECT_EQ(content.content_type, "text/html; charset=utf-8");
    const std::string& html = content.body;
    EXPECT_NE(html.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);

    struct Forbidden {
        const char* text;
        const char* why;
    };
    for (const Forbidden& f : {
             Forbidden{"innerHTML", "values go in as text"},
             Forbidden{"outerHTML", "values go in as text"},
             Forbidden{"insertAdjacentHTML", "values go in as text"},
             Forbidden{"document.write", "values go in as text"},
             Forbidden{"eval(", "no code from data"},
             Forbidden{" src=", "nothing loaded from elsewhere"},
             Forbidden{"<link", "nothing loaded from elsewhere"},
             Forbidden{"@import", "nothing loaded from elsewhere"},
             Forbidden{"url(", "nothing loaded from elsewhere"},
             Forbidden{"https://", "nothing loaded from elsewhere"},
         }) {
        EXPECT_EQ(html.find(f.text), std::string::npos) << f.text << ": " << f.why;
    }
    // The one absolute URL is the SVG namespace, a name, never fetched.
    size_t http_urls = 0;
    for (size_t at = html.find("http://"); at != std::string::npos; at = html.find("http://", at + 1)) {
        EXPECT_EQ(html.compare(at, 26, "http://www.w3.org/2000/svg"), 0) << html.substr(at, 40);
        ++http_urls;
    }
    EXPECT_EQ(http_urls, 1u);
}

TEST(DashboardPage, ItsPolicyAllowsOnlyItsOwnScriptByHash) {
    const std::string policy = page().content_security_policy;
    EXPECT_EQ(policy.rfind("default-src 'none'; ", 0), 0u) << policy;
    const size_t script = policy.find("script-src 'sha256-");
    ASSERT_NE(script, std::string::npos) << policy;
    // 'sha256-' then 44 base64 characters, the last one padding.
    const std::string hash = policy.substr(script + 19, policy.find('\'', script + 19) - script - 19);
    EXPECT_EQ(hash.size(), 44u) << hash;
    EXPECT_EQ(hash.back(), '=');
    EXPECT_EQ(hash.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(policy.find("script-src 'unsafe-inline'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
    // Other documents bring none; an HTML one would get the closed default.
    EXPECT_EQ(monitor::api_content(monitor::SnapshotBox(monitor::RunFacts{}), "/nothing").content_security_policy, "");
}

}  // namespace
}  // namespace orvtool::testing
