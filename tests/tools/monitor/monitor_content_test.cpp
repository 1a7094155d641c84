// The monitoring documents as plain functions of hand-made snapshots: what
// the summary and history say, the metrics' grammar, and that nothing a
// pool wrote reaches a page unescaped.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "exposition_parser.h"
#include "monitor/api_json.h"
#include "monitor/api_routes.h"
#include "monitor/metrics_text.h"

namespace orvtool::testing {
namespace {

using monitor::MinerSnapshot;

// The shared starting point of these tests: each call builds a new snapshot, so a test can change
// its copy without touching the others. The figures mostly differ from one another, so a document
// that mixes up two fields fails a comparison. The serving time is not set here; the staleness
// test sets it itself.
MinerSnapshot two_pool_snapshot() {
    MinerSnapshot s;
    s.facts.tool_version = "1.2.3";
    s.facts.library = "liborvandelix_avx2_intel.so.0";
    s.facts.kernel = "avx512";
    s.facts.processor_supported = true;
    s.facts.threads = 6;
    s.facts.batch = 256;
    s.facts.pools = {"first.example:4444", "second.example:5555"};
    s.state.unix_time = 1766688000.25;
    s.state.uptime = 73.5;
    // An index counted from zero into the pools below: 1 picks second.example, which the summary
    // must then show as its pool and mark as current in the list.
    s.state.current_pool = 1;
    s.state.pools = {{"first.example:4444", "standby"}, {"second.example:5555", "connected"}};
    // Set to 0 on purpose: a test for truth instead of for presence would take this epoch for a
    // missing one.
    s.state.epoch = 0;
    // No percentage for the finished file, one for the file being built, so both the null and the
    // number are covered. 41.5 is exact in binary and can be compared with plain equality after
    // the trip through JSON.
    s.state.current_dag = monitor::DagFileStatus{0, "valid", std::nullopt};
    s.state.next_dag = monitor::DagFileStatus{1, "building", 41.5};
    s.state.large_pages = false;
    s.state.hashrate_10s = 1000;
    s.state.hashrate_60s = 2000;
    s.state.hashrate_15m = 3000;
    s.state.hashes = 123456;
    s.state.shares.accepted = 7;
    s.state.shares.rejected = 2;
    s.state.shares.stale = 1;
    // The sum holds: 7 accepted, 2 rejected and 0 unanswered make 9 submitted. The 4 under
    // job_share_limit stand outside it, and the summary lists them under not_submitted.
    s.state.shares.submitted = 9;
    s.state.shares.unanswered = 0;
    s.state.shares.job_share_limit = 4;
    s.state.last_share = monitor::LastShare{1766687999.5, false, "low difficulty"};
    s.state.warnings = {{1766687990, "first"}, {1766687995, "second"}};
    s.state.pool_notices = {{1766687998, "the pool says: busy"}};
    s.state.repeated_notices = 3;
    s.state.output_lines_dropped = 5;
    return s;
}

// The document is parsed and read by key, so the order of fields and the spacing may change
// freely, while renaming or moving a key breaks the test.
TEST(MonitorSummary, CarriesTheAccountingAsGiven) {
    const nlohmann::json j = nlohmann::json::parse(monitor::summary_json(two_pool_snapshot()));
    EXPECT_EQ(j["tool_version"], "1.2.3");
    EXPECT_EQ(j["kernel"], "avx512");
    EXPECT_EQ(j["threads"], 6);
    EXPECT_EQ(j["batch"], 256);
    EXPECT_EQ(j["pool"]["address"], "second.example:5555");
    EXPECT_EQ(j["pool"]["state"], "connected");
    // ASSERT stops the test here when the size is wrong, since the lines below index into the
    // array and need both elements.
    ASSERT_EQ(j["pools"].size(), 2u);
    EXPECT_EQ(j["pools"][0]["current"], false);
    EXPECT_EQ(j["pools"][1]["current"], true);
    EXPECT_EQ(j["dag"]["next"]["epoch"], 1);
    EXPECT_EQ(j["dag"]["next"]["state"], "building");
    EXPECT_EQ(j["dag"]["next"]["percent"], 41.5);
    // The current file's entry exists but its percentage was nullopt: the key stays in the
    // document and holds null.
    EXPECT_TRUE(j["dag"]["current"]["percent"].is_null());
    EXPECT_TRUE(j["dag"]["preloaded"].is_null());
    EXPECT_EQ(j["hashrate"]["10s"], 1000.0);
    EXPECT_EQ(j["hashrate"]["60s"], 2000.0);
    EXPECT_EQ(j["hashrate"]["15m"], 3000.0);
    EXPECT_EQ(j["shares"]["accepted"], 7);
    EXPECT_EQ(j["shares"]["rejected"], 2);
    EXPECT_EQ(j["shares"]["submitted"], 9);
    EXPECT_EQ(j["shares"]["not_submitted"]["job_share_limit"], 4);
    // LastShare carries a bool, false in the snapshot; the document turns it into the word
    // "rejected".
    EXPECT_EQ(j["last_share"]["result"], "rejected");
    EXPECT_EQ(j["last_share"]["message"], "low difficulty");
    ASSERT_EQ(j["warnings"].size(), 2u);
    EXPECT_EQ(j["warnings"][1]["text"], "second");
    ASSERT_EQ(j["pool_notices"].size(), 1u);
    EXPECT_EQ(j["pool_notices"][0]["text"], "the pool says: busy");
    EXPECT_EQ(j["pool_notices"][0]["time"], 1766687998.0);
    EXPECT_EQ(j["repeated_notices"], 3);
    EXPECT_EQ(j["large_pages"], false);
    EXPECT_EQ(j["output_lines_dropped"], 5);
}

// A pool is listed but none is chosen, so the summary must not fall back to the first in the list.
// The keys have to be written out even without a value: j is const, and reading an absent key of a
// const nlohmann object is not allowed. Lists stay empty arrays instead of null, so a reader can
// loop over them unconditionally.
TEST(MonitorSummary, BeforeAnyPoolEpochOrShareTheFieldsAreNull) {
    MinerSnapshot s;
    s.facts.pools = {"only.example:1"};
    s.state.pools = {{"only.example:1", "connecting"}};
    const nlohmann::json j = nlohmann::json::parse(monitor::summary_json(s));
    EXPECT_TRUE(j["pool"].is_null());  // no current pool given
    EXPECT_TRUE(j["epoch"].is_null());
    EXPECT_TRUE(j["dag"]["current"].is_null());
    EXPECT_TRUE(j["large_pages"].is_null());
    EXPECT_TRUE(j["last_share"].is_null());
    EXPECT_TRUE(j["warnings"].is_array());
    EXPECT_TRUE(j["warnings"].empty());
    EXPECT_TRUE(j["pool_notices"].is_array());
    EXPECT_TRUE(j["pool_notices"].empty());
}

// Pool text comes printable() already, but a page may embed the document in
// a <script> element: markup characters go as JSON escapes, and bytes that
// are no UTF-8 are replaced, never passed on or made an error.
TEST(MonitorSummary, MarkupAndInvalidUtf8NeverReachTheDocumentRaw) {
    MinerSnapshot s = two_pool_snapshot();
    // Holds the markup characters, an entity that must come back letter for letter instead of
    // being decoded, and two bytes that occur nowhere in valid UTF-8.
    const std::string hostile = "<img src=x onerror=alert(1)></script>&amp;\xff\xfe";
    s.state.warnings = {{1, "the pool " + hostile + " is down"}};
    s.state.pool_notices = {{1, "the pool says: " + hostile}};
    s.state.last_share->message = hostile;
    const std::string text = monitor::summary_json(s);
    // The search runs on the text before parsing, because parsing turns the escapes back into the
    // characters and would hide the difference. It covers the whole document, the last share's
    // message included.
    for (const char* raw : {"<", ">", "&", "\xff"}) EXPECT_EQ(text.find(raw), std::string::npos) << raw << " in " << text;
    const nlohmann::json j = nlohmann::json::parse(text);  // still valid JSON
    for (const char* list : {"warnings", "pool_notices"}) {
        // After parsing, the markup must be whole again: escaping changes how the text is written,
        // not what it says.
        const std::string back = j[list][0]["text"];
        EXPECT_NE(back.find("<img src=x onerror=alert(1)></script>&amp;"), std::string::npos) << list;
        EXPECT_NE(back.find("\xef\xbf\xbd"), std::string::npos) << list;  // U+FFFD for the bad bytes
    }
}

TEST(MonitorHistory, KeepsTheLastHourInOrder) {
    // Each interval's figures follow from its number i: time i, hashrate ten times i, accepted i.
    // The checks below can thus tell from the values which intervals survived and whether their
    // fields stayed together.
    const auto filled = [](size_t n) {
        monitor::HistoryRing r;
        for (size_t i = 0; i < n; ++i) monitor::history_push(r, {double(i), double(i * 10), i, 0, 0});
        return r;
    };
    const struct {
        size_t pushed;
        size_t kept;
    } cases[] = {{0, 0}, {1, 1}, {359, 359}, {360, 360}, {361, 360}, {1000, 360}};
    for (const auto& c : cases) {
        const nlohmann::json j = nlohmann::json::parse(monitor::history_json(filled(c.pushed)));
        // The size is asserted first because front() and back() below need an element.
        ASSERT_EQ(j["intervals"].size(), c.kept) << c.pushed;
        EXPECT_EQ(j["interval"], 10);
        // With nothing pushed there is no first or last interval, and c.pushed - 1 would wrap
        // around to the largest size_t.
        if (c.kept == 0) continue;
        // Oldest first, ending with the last one pushed.
        EXPECT_EQ(j["intervals"].back()["time"], double(c.pushed - 1)) << c.pushed;
        // For 1000 pushed and 360 kept the first time is 640 and the last 999; for 361 they are 1
        // and 360.
        EXPECT_EQ(j["intervals"].front()["time"], double(c.pushed - c.kept)) << c.pushed;
        EXPECT_EQ(j["intervals"].back()["hashrate"], double((c.pushed - 1) * 10)) << c.pushed;
        EXPECT_EQ(j["intervals"].back()["accepted"], c.pushed - 1) << c.pushed;
    }
}

TEST(MonitorMetrics, PassesTheFormatsGrammarWithEveryFamily) {
    const Exposition e = parse_exposition(monitor::metrics_text(two_pool_snapshot()));
    // The parser reports the first thing wrong as text, so an empty error means the whole document
    // was accepted. The lookups below make sense only then.
    ASSERT_EQ(e.error, "");
    const std::map<std::string, std::string> expected = {
        {"orvandelix_build_info", "gauge"},
        {"orvandelix_shares_total", "counter"},
        {"orvandelix_shares_submitted_total", "counter"},
        {"orvandelix_hashes_total", "counter"},
        {"orvandelix_hashrate_hashes_per_second", "gauge"},
        {"orvandelix_epoch", "gauge"},
        {"orvandelix_preloaded_epoch", "gauge"},
        {"orvandelix_threads", "gauge"},
        {"orvandelix_batch", "gauge"},
        {"orvandelix_pool_connected", "gauge"},
        {"orvandelix_pool_current", "gauge"},
        {"orvandelix_large_pages", "gauge"},
        {"orvandelix_uptime_seconds", "gauge"},
        {"orvandelix_repeated_notices_total", "counter"},
        {"orvandelix_output_lines_dropped_total", "counter"},
        {"orvandelix_snapshot_age_seconds", "gauge"}};
    // The whole map is compared, so a new family, a missing one or a changed type fails here. A
    // family is expected even when it has no sample, as with the preloaded epoch, which this
    // snapshot leaves unset.
    EXPECT_EQ(e.types, expected);
    // Samples are keyed by the name and labels as one string, so the order of the labels is part
    // of the key.
    EXPECT_EQ(e.samples.at("orvandelix_shares_total{result=\"accepted\"}"), 7);
    EXPECT_EQ(e.samples.at("orvandelix_shares_total{result=\"job_share_limit\"}"), 4);
    EXPECT_EQ(e.samples.at("orvandelix_hashrate_hashes_per_second{window=\"60s\"}"), 2000);
    EXPECT_EQ(e.samples.at("orvandelix_pool_connected{pool=\"second.example:5555\"}"), 1);
    // The pool on standby still gets a sample, with the value 0; it is not left out.
    EXPECT_EQ(e.samples.at("orvandelix_pool_connected{pool=\"first.example:4444\"}"), 0);
    EXPECT_EQ(e.samples.at("orvandelix_epoch"), 0);
    EXPECT_EQ(e.samples.at("orvandelix_threads"), 6);
    EXPECT_EQ(e.samples.at("orvandelix_output_lines_dropped_total"), 5);
    EXPECT_EQ(e.labels.at(
                  "orvandelix_build_info{version=\"1.2.3\",kernel=\"avx512\",library=\"liborvandelix_avx2_intel.so.0\"}"),
              "version=1.2.3,kernel=avx512,library=liborvandelix_avx2_intel.so.0");
}

// Unknown figures are left out, not written as a made-up number.
TEST(MonitorMetrics, NoEpochAndNoLoadLeaveTheirFamiliesWithoutSamples) {
    MinerSnapshot s = two_pool_snapshot();
    // Both fields are optional, and reset() makes them unknown, which differs from the 0 and the
    // false the snapshot started with.
    s.state.epoch.reset();
    s.state.large_pages.reset();
    const Exposition e = parse_exposition(monitor::metrics_text(s));
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(e.samples.count("orvandelix_epoch"), 0u);
    EXPECT_EQ(e.samples.count("orvandelix_large_pages"), 0u);
}

// The epoch held beside the mined one, in both documents; epoch 0 is an
// epoch like any other, not "none".
TEST(MonitorContent, ThePreloadedEpochInTheSummaryAndTheMetrics) {
    // None, zero and an ordinary number: the middle case fails if either document tests the value
    // instead of its presence.
    const std::optional<uint64_t> cases[] = {std::nullopt, 0, 5};
    for (const std::optional<uint64_t>& preloaded : cases) {
        SCOPED_TRACE(preloaded ? std::to_string(*preloaded) : "none");
        MinerSnapshot s = two_pool_snapshot();
        s.state.preloaded_epoch = preloaded;
        const nlohmann::json j = nlohmann::json::parse(monitor::summary_json(s));
        const Exposition e = parse_exposition(monitor::metrics_text(s));
        ASSERT_EQ(e.error, "");
        // The type line is there in all three cases; only the sample comes and goes.
        EXPECT_EQ(e.types.at("orvandelix_preloaded_epoch"), "gauge");
        if (preloaded) {
            EXPECT_EQ(j["dag"]["preloaded"], *preloaded);
            EXPECT_EQ(e.samples.at("orvandelix_preloaded_epoch"), static_cast<double>(*preloaded));
        } else {
            EXPECT_TRUE(j["dag"]["preloaded"].is_null()) << j["dag"];
            // Asked with count(), since at() would throw for the missing sample.
            EXPECT_EQ(e.samples.count("orvandelix_preloaded_epoch"), 0u);
        }
    }
}

// The figures' age is the serving time less their own. Past 3 s they are
// stale (the thread that copies them every second has stopped), and no
// pool reads connected on figures that stopped coming.
TEST(MonitorStaleness, OldFiguresReadStaleAndNoPoolConnected) {
    // The limit itself still counts as fresh: 3 seconds pass, 3.5 do not. A serving time before
    // the figures' own, 998 against 1000, gives age 0 instead of -2. A time of 0 means no figures
    // were taken, so there is no age, yet they read stale.
    const struct {
        const char* what;
        double taken;
        double served;
        std::optional<double> age;
        bool stale;
    } cases[] = {
        {"fresh", 1000, 1000.5, 0.5, false},
        {"at the limit", 1000, 1003, 3, false},
        {"past it", 1000, 1003.5, 3.5, true},
        {"the clock stepped back", 1000, 998, 0, false},
        {"no figures yet", 0, 1000, std::nullopt, true},
    };
    for (const auto& c : cases) {
        MinerSnapshot s = two_pool_snapshot();
        s.state.unix_time = c.taken;
        // The serving time is part of the snapshot, so the age follows from two given numbers and
        // the test needs neither a clock nor a wait.
        s.served_unix_time = c.served;
        const nlohmann::json j = nlohmann::json::parse(monitor::summary_json(s));
        if (c.age)
            EXPECT_EQ(j["snapshot_age"], *c.age) << c.what;
        else
            EXPECT_TRUE(j["snapshot_age"].is_null()) << c.what;
        EXPECT_EQ(j["stale"], c.stale) << c.what;
        EXPECT_EQ(j["pool"]["state"], "connected") << c.what;  // as the figures said it

        const Exposition e = parse_exposition(monitor::metrics_text(s));
        ASSERT_EQ(e.error, "") << c.what;
        if (c.age)
            EXPECT_EQ(e.samples.at("orvandelix_snapshot_age_seconds"), *c.age) << c.what;
        else
            EXPECT_EQ(e.samples.count("orvandelix_snapshot_age_seconds"), 0u) << c.what;
        // The two documents differ here: the summary keeps the pool's last state and puts the
        // stale flag beside it, while the metric itself drops to 0.
        EXPECT_EQ(e.samples.at("orvandelix_pool_connected{pool=\"second.example:5555\"}"), c.stale ? 0 : 1) << c.what;
    }
}

// Backslash, quote and line feed have escapes in the format. The tab and the byte that is no UTF-8
// each become a question mark.
TEST(MonitorMetrics, LabelValuesAreEscapedByTheFormatsRules) {
    const struct {
        std::string raw;
        std::string written;
    } cases[] = {{"plain-1.0", "plain-1.0"},
                 {"back\\slash", "back\\\\slash"},
                 {"a \"quote\"", "a \\\"quote\\\""},
                 {"line\nfeed", "line\\nfeed"},
                 {"tab\there\xff", "tab?here?"}};
    for (const auto& c : cases) {
        EXPECT_EQ(monitor::metric_label_value(c.raw), c.written) << c.raw;
        MinerSnapshot s = two_pool_snapshot();
        // The same text then goes through a whole document: a quote or line feed left raw in the
        // version label would break the grammar there.
        s.facts.tool_version = c.raw;
        const Exposition e = parse_exposition(monitor::metrics_text(s));
        EXPECT_EQ(e.error, "") << c.raw;
    }
}

// Only counters are held to the rule. The 60 second hashrate falls from 2000 to 0 between the two
// documents and must not be reported.
TEST(MonitorMetrics, CountersNeverGoDownAsTheAccountingGrows) {
    MinerSnapshot s = two_pool_snapshot();
    const Exposition first = parse_exposition(monitor::metrics_text(s));
    s.state.shares.accepted += 1;
    s.state.shares.unanswered += 2;
    s.state.hashes += 1000;
    s.state.hashrate_60s = 0;  // a gauge may fall
    const Exposition second = parse_exposition(monitor::metrics_text(s));
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(counter_went_down(first, second), "");
    // With the order turned around, accepted shares go from 8 to 7, so an empty answer here would
    // mean the comparison finds nothing.
    EXPECT_NE(counter_went_down(second, first), "");  // the check itself sees a fall
}

// The reader the tests lean on refuses what the format refuses.
// The documents kept between publications are the ones made afresh at every
// step: a copy put in the box is never answered with the one before.
// A document less the figures' age, which is the one part that changes
// with the moment it is made.
std::string without_age(const std::string& path, const std::string& body) {
    // Both bodies compared go through the same parse and dump, so they end up in the same form.
    // The stale flag stays in and has to agree.
    if (path == "/api/summary") {
        nlohmann::json j = nlohmann::json::parse(body);
        j.erase("snapshot_age");
        return j.dump();
    }
    if (path != "/metrics") return body;
    std::string out;
    size_t at = 0;
    while (at < body.size()) {
        // The line is cut with its line feed, so the kept lines join up unchanged. This relies on
        // the last line ending in one too, as the format demands.
        const size_t end = body.find('\n', at);
        const std::string line = body.substr(at, end - at + 1);
        // A test for the start of the line. The space after the name limits it to the sample; the
        // family's HELP and TYPE lines begin with # and stay.
        if (line.rfind("orvandelix_snapshot_age_seconds ", 0) != 0) out += line;
        at = end + 1;
    }
    return out;
}

TEST(MonitorRoutes, KeptDocumentsAreTheFreshOnesAfterEveryPublication) {
    monitor::SnapshotBox box(two_pool_snapshot().facts);
    const monitor::ContentFunction kept = monitor::api_content_per_version(box);
    std::vector<std::string> summaries;
    // Asks the keeping function and the plain one for the same paths, an unknown one among them,
    // so status and content type are compared for a refusal as well. Each call also stores the
    // summary, which lets the end of the test compare one step with the next.
    const auto same_as_made = [&](const char* when) {
        for (const char* path : {"/", "/api/summary", "/api/history", "/metrics", "/nothing"}) {
            const monitor::HttpContent k = kept(path);
            const monitor::HttpContent made = monitor::api_content(box, path);
            EXPECT_EQ(k.status, made.status) << when << " " << path;
            EXPECT_EQ(k.content_type, made.content_type) << when << " " << path;
            EXPECT_EQ(without_age(path, k.body), without_age(path, made.body)) << when << " " << path;
        }
        summaries.push_back(without_age("/api/summary", kept("/api/summary").body));
    };
    same_as_made("at the start");
    // Nothing was published in between, so this round covers answers given a second time.
    same_as_made("asked again");
    monitor::MinerState state = two_pool_snapshot().state;
    box.publish(state);
    same_as_made("after a publication");
    // The smallest change there is, with the time left alone: a kept document must give way to any
    // publication, not only to one with newer figures.
    state.hashes += 1;
    box.publish(state);
    same_as_made("after one more hash");
    // Intervals enter the box by their own call, without a publication, and the kept history must
    // notice that as well.
    box.add_interval({1766688010, 5000, 1, 0, 0});
    same_as_made("after an interval");
    EXPECT_EQ(summaries[0], summaries[1]);
    // Guards against a comparison that passes because nothing changes: the first publication and
    // the one added hash must each show in the summary.
    EXPECT_NE(summaries[1], summaries[2]);
    EXPECT_NE(summaries[2], summaries[3]);
    EXPECT_EQ(nlohmann::json::parse(kept("/api/history").body)["intervals"].size(), 1u);
}

// Figures that stop coming leave the version as it is: a kept document
// must still come to read them stale.
TEST(MonitorRoutes, KeptDocumentsTurnStaleWhenTheFiguresStopComing) {
    monitor::SnapshotBox box(two_pool_snapshot().facts);
    const monitor::ContentFunction kept = monitor::api_content_per_version(box);
    monitor::MinerState state = two_pool_snapshot().state;
    // Dated two seconds back on the real clock, because the serving time is now taken when a
    // document is asked for. The figures start fresh with about a second left, which keeps the
    // wait below short.
    state.unix_time =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 2.0;
    box.publish(state);
    EXPECT_FALSE(nlohmann::json::parse(kept("/api/summary").body)["stale"].get<bool>());
    const Exposition fresh = parse_exposition(kept("/metrics").body);
    EXPECT_EQ(fresh.samples.at("orvandelix_pool_connected{pool=\"second.example:5555\"}"), 1);
    // 2.0 and 1.3 seconds make at least 3.3, past the limit of 3. Nothing is published meanwhile,
    // so only the passing time can change the answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_TRUE(nlohmann::json::parse(kept("/api/summary").body)["stale"].get<bool>());
    const Exposition old = parse_exposition(kept("/metrics").body);
    EXPECT_EQ(old.samples.at("orvandelix_pool_connected{pool=\"second.example:5555\"}"), 0);
}

TEST(ExpositionParser, RefusesWhatTheFormatDoesNotAllow) {
    // Each text breaks one rule and is otherwise well formed, so a refusal points to that rule.
    const char* bad[] = {
        "m 1\n",                                                         // no HELP/TYPE
        "# HELP m h\n# TYPE m gauge\nm{a=\"x} 1\n",                      // unterminated value
        "# HELP m h\n# TYPE m gauge\nm{a=\"\\t\"} 1\n",                  // escape not in the format
        "# HELP m h\n# TYPE m gauge\nm one\n",                           // no number
        "# HELP m h\n# TYPE m gauge\nm 1\n# HELP n h\n# TYPE n gauge\nn 1\nm{a=\"b\"} 2\n",  // apart
        "# HELP 9m h\n# TYPE 9m gauge\n9m 1\n",                          // bad name
        "# HELP m h\n# TYPE m gauge\nm 1",                               // no final line feed
    };
    for (const char* text : bad) EXPECT_NE(parse_exposition(text).error, "") << text;
    // The counterpart that must pass: one label value with all three escapes, and a number with an
    // exponent. Without it, a parser that refuses everything would do.
    EXPECT_EQ(parse_exposition("# HELP m h\n# TYPE m counter\nm{a=\"\\\\\\\"\\n\"} 1.5e3\n").error, "");
}

}  // namespace
}  // namespace orvtool::testing
