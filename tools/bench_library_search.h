// The loaded library's search in the slices of `orvandelix bench`: one
// search context for the whole of an epoch, its workers started for each
// search slice and stopped after it, so that the other figures' slices have
// the cores.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "library_loader.h"

namespace orvtool {

class LibrarySearch {
public:
    // The bench job over storage, batch nonces a worker batch; raises
    // ToolError when the context cannot be had.
    LibrarySearch(const Library& library, DagStorage* storage, uint64_t batch);
    ~LibrarySearch();
    LibrarySearch(const LibrarySearch&) = delete;
    LibrarySearch& operator=(const LibrarySearch&) = delete;

    // threads workers searching for span (less once *stop_requests is not
    // zero): hashes per second, counted from the slice's start to its
    // end with the workers running throughout; starting and stopping them
    // happens outside. Raises ToolError when fewer workers start.
    double slice(unsigned threads, std::chrono::duration<double> span, const std::atomic<int>* stop_requests);

private:
    const Library& library_;
    SearchContext* ctx_;
};

}  // namespace orvtool
