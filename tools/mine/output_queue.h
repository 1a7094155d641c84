// The run's lines on their way to standard output and error. Whoever says
// a line only queues it; one writer thread of the queue's own writes them,
// in the order queued, so that an output nobody reads (a full pipe, a
// paused terminal, a stalled log shipper) holds up that thread alone and
// never the pool connection, the timers or the API's figures.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvtool::mine {

enum class OutputStream { out, err };

// What may wait for the writer: both a number of lines and the bytes of
// their text (each line's newline counted). A line that would pass either
// is dropped.
struct OutputBound {
    size_t lines = 0;
    size_t bytes = 0;
};

class OutputQueue {
public:
    // Writes one line, its newline added; may block. Called on the writer
    // thread alone, one line at a time.
    using Writer = std::function<void(OutputStream stream, const std::string& line)>;
    // The line (without its newline, to standard error) that stands where
    // lines were dropped, once the queue takes lines again.
    using GapLine = std::function<std::string(uint64_t dropped)>;

    // Starts the writer thread.
    OutputQueue(OutputBound bound, Writer writer, GapLine gap_line);
    // close().
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Queues the line, or drops and counts it when the queue is full;
    // false when dropped. Never waits for the writer.
    bool push(OutputStream stream, std::string line);
    // Queues the line whatever the bound: the few lines that must get out
    // (the stop, the closing summary).
    void push_always(OutputStream stream, std::string line);
    // Lines dropped so far (any thread).
    uint64_t dropped() const;

    // Waits until every line queued is written, then ends the writer; this
    // one call may block on the output. Lines pushed afterwards are written
    // at once by the caller. Idempotent.
    void close();

private:
    struct Line {
        OutputStream stream;
        std::string text;
    };
    void enqueue(OutputStream stream, std::string line);  // lock_ held
    void write_lines();

    const OutputBound bound_;
    const Writer writer_;
    const GapLine gap_line_;
    mutable std::mutex lock_;  // a leaf lock: never held while writing
    std::condition_variable wake_;
    std::deque<Line> lines_;
    size_t bytes_ = 0;             // the text of lines_, newlines counted
    uint64_t dropped_ = 0;         // in all
    uint64_t gap_ = 0;             // dropped since the last line queued
    bool closing_ = false;  // close() is waiting for the writer
    bool closed_ = false;   // the writer is gone: lines are written by their caller
    std::thread thread_;  // last: started once the rest is set
};

}  // namespace orvtool::mine
