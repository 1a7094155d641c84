// The run's output queue against a writer that blocks as a pipe nobody
// reads does: saying a line never waits, what the bound cannot take is
// dropped and counted, one line stands where lines went missing, and the
// closing lines get out whatever the bound.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mine/output_queue.h"

namespace orvtool::testing {
namespace {

using mine::OutputBound;
using mine::OutputQueue;
using mine::OutputStream;
using Written = std::vector<std::pair<OutputStream, std::string>>;

// A writer that finishes a line only when let: each allow(n) lets n more
// lines through, open() all of them. Lines are recorded as they finish.
class GatedWriter {
public:
    OutputQueue::Writer writer() {
        return [this](OutputStream stream, const std::string& line) {
            std::unique_lock<std::mutex> hold(lock_);
            ++started_;
            changed_.notify_all();
            changed_.wait(hold, [this] { return open_ || allowed_ > 0; });
            if (!open_) --allowed_;
            written_.push_back({stream, line});
            changed_.notify_all();
        };
    }
    // Lets n more lines finish, and waits until the writer is inside the
    // line after them (so that the queue holds only what follows it).
    void allow(size_t n) {
        std::unique_lock<std::mutex> hold(lock_);
        allowed_ += n;
        const size_t target = started_ + n;
        changed_.notify_all();
        changed_.wait(hold, [this, target] { return started_ >= target && allowed_ == 0; });
    }
    // Waits until the writer is inside its first line.
    void wait_for_first() {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return started_ >= 1; });
    }
    void open() {
        const std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }
    Written written() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return written_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    size_t started_ = 0;
    size_t allowed_ = 0;
    bool open_ = false;
    Written written_;
};

std::string gap(uint64_t dropped) { return "gap " + std::to_string(dropped); }

// The writer held inside "first": the queue itself is empty.
struct StuckQueue {
    explicit StuckQueue(OutputBound bound) : queue(bound, gate.writer(), gap) {
        queue.push_always(OutputStream::out, "first");
        gate.wait_for_first();
    }
    ~StuckQueue() { gate.open(); }
    GatedWriter gate;  // before the queue, which writes into it until it goes
    OutputQueue queue;
};

TEST(OutputQueue, TheBoundCountsLinesAndBytesAndWhatPassesEitherIsDropped) {
    const struct {
        const char* what;
        OutputBound bound;
        std::vector<std::string> lines;
        size_t taken;  // the first ones; the rest dropped
    } cases[] = {
        {"lines", {2, 1 << 20}, {"a", "b", "c", "d"}, 2},
        {"bytes, newlines counted", {100, 12}, {"aaaaa", "bbbbb", "c"}, 2},
        {"a line longer than the byte bound", {100, 4}, {"aaaa"}, 0},
        {"within both", {3, 6}, {"a", "b", "c"}, 3},
    };
    for (const auto& c : cases) {
        StuckQueue stuck(c.bound);
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(stuck.queue.push(OutputStream::out, c.lines[i]), i < c.taken) << c.what << ", line " << i;
        EXPECT_EQ(stuck.queue.dropped(), c.lines.size() - c.taken) << c.what;
        stuck.gate.open();
        stuck.queue.close();
        const Written written = stuck.gate.written();
        ASSERT_EQ(written.size(), 1 + c.taken + (c.taken < c.lines.size() ? 1 : 0)) << c.what;
        for (size_t i = 0; i < c.taken; ++i) EXPECT_EQ(written[1 + i].second, c.lines[i]) << c.what;
    }
}

// The gap's line goes where the lines went missing, on standard error, and
// only once the bound has room for it and the next line: it never makes
// the queue hold more than its bound.
TEST(OutputQueue, AGapLineStandsWhereTheLinesWentMissingWithinTheBound) {
    StuckQueue stuck({2, 1 << 20});
    OutputQueue& queue = stuck.queue;
    EXPECT_TRUE(queue.push(OutputStream::out, "b"));
    EXPECT_TRUE(queue.push(OutputStream::err, "c"));
    EXPECT_FALSE(queue.push(OutputStream::out, "lost 1"));
    stuck.gate.allow(1);  // "first" out; the writer holds "b", the queue "c"
    EXPECT_FALSE(queue.push(OutputStream::out, "lost 2"));  // no room for the gap's line and this one
    stuck.gate.allow(1);  // the queue is empty
    EXPECT_TRUE(queue.push(OutputStream::out, "d"));
    EXPECT_EQ(queue.dropped(), 2u);
    stuck.gate.open();
    queue.close();
    const Written expected = {{OutputStream::out, "first"}, {OutputStream::out, "b"}, {OutputStream::err, "c"},
                              {OutputStream::err, "gap 2"}, {OutputStream::out, "d"}};
    EXPECT_EQ(stuck.gate.written(), expected);
}

// The summary gets out through a full queue; a gap left at the end still
// gets its line; close() writes all that is queued, and later lines go
// straight to the writer.
TEST(OutputQueue, TheClosingLinesGetOutWhateverTheBound) {
    const struct {
        const char* what;
        bool summary;
        Written expected;
    } cases[] = {
        {"a summary after the lost line",
         true,
         {{OutputStream::out, "first"}, {OutputStream::out, "b"}, {OutputStream::err, "gap 1"},
          {OutputStream::out, "summary"}, {OutputStream::out, "late"}}},
        {"no line after the lost one",
         false,
         {{OutputStream::out, "first"}, {OutputStream::out, "b"}, {OutputStream::err, "gap 1"},
          {OutputStream::out, "late"}}},
    };
    for (const auto& c : cases) {
        StuckQueue stuck({1, 1 << 20});
        EXPECT_TRUE(stuck.queue.push(OutputStream::out, "b"));
        EXPECT_FALSE(stuck.queue.push(OutputStream::out, "lost"));
        if (c.summary) stuck.queue.push_always(OutputStream::out, "summary");
        stuck.gate.open();
        stuck.queue.close();
        EXPECT_TRUE(stuck.queue.push(OutputStream::out, "late"));
        EXPECT_EQ(stuck.gate.written(), c.expected) << c.what;
        EXPECT_EQ(stuck.queue.dropped(), 1u) << c.what;
    }
}

}  // namespace
}  // namespace orvtool::testing
