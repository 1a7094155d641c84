#include "output_queue.h"

#include <utility>

namespace orvtool::mine {

OutputQueue::OutputQueue(OutputBound bound, Writer writer, GapLine gap_line)
    : bound_(bound), writer_(std::move(writer)), gap_line_(std::move(gap_line)), thread_([this] { write_lines(); }) {}

OutputQueue::~OutputQueue() { close(); }

void OutputQueue::enqueue(OutputStream stream, std::string line) {
    // The gap's line goes where the lines were lost, before the first one
    // taken again.
    if (gap_ != 0) {
        std::string notice = gap_line_(gap_);
        gap_ = 0;
        bytes_ += notice.size() + 1;
        lines_.push_back({OutputStream::err, std::move(notice)});
    }
    bytes_ += line.size() + 1;
    lines_.push_back({stream, std::move(line)});
}

bool OutputQueue::push(OutputStream stream, std::string line) {
    std::unique_lock<std::mutex> hold(lock_);
    if (closed_) {
        hold.unlock();
        writer_(stream, line);
        return true;
    }
    // Room for the gap's line too, so that the bound holds for it as well.
    const size_t lines = lines_.size() + (gap_ != 0 ? 2 : 1);
    const size_t bytes = bytes_ + line.size() + 1 + (gap_ != 0 ? gap_line_(gap_).size() + 1 : 0);
    if (lines > bound_.lines || bytes > bound_.bytes) {
        ++dropped_;
        ++gap_;
        return false;
    }
    enqueue(stream, std::move(line));
    hold.unlock();
    wake_.notify_one();
    return true;
}

void OutputQueue::push_always(OutputStream stream, std::string line) {
    std::unique_lock<std::mutex> hold(lock_);
    if (closed_) {
        hold.unlock();
        writer_(stream, line);
        return;
    }
    enqueue(stream, std::move(line));
    hold.unlock();
    wake_.notify_one();
}

uint64_t OutputQueue::dropped() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return dropped_;
}

void OutputQueue::write_lines() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return !lines_.empty() || closing_; });
        if (lines_.empty()) {
            if (gap_ == 0) return;  // closing, and all written
            lines_.push_back({OutputStream::err, gap_line_(gap_)});  // the last lines were lost
            gap_ = 0;
            bytes_ += lines_.back().text.size() + 1;
        }
        Line line = std::move(lines_.front());
        lines_.pop_front();
        bytes_ -= line.text.size() + 1;
        hold.unlock();
        writer_(line.stream, line.text);
        hold.lock();
    }
}

void OutputQueue::close() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return;
        closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    // What came between the writer's last look and now.
    std::deque<Line> left;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
        left.swap(lines_);
        bytes_ = 0;
    }
    for (const Line& line : left) writer_(line.stream, line.text);
}

}  // namespace orvtool::mine
