// A content check of a DAG file whose header is valid. The library trusts
// such a file whole, so damage after the commit (a bad sector, a torn copy,
// a tool that wrote into it) would only show as wrong hashes.
#pragma once

#include <cstdint>
#include <string>

#include "dag_directory.h"

namespace orvtool {

struct DagCheck {
    std::string error;  // the file could not be read; nothing was judged
    uint64_t cache_nodes = 0;
    uint64_t cache_nodes_differing = 0;
    uint64_t items_checked = 0;
    uint64_t items_differing = 0;
    bool damaged() const { return cache_nodes_differing != 0 || items_differing != 0; }
};

// Compares the file's light cache with one built afresh for its epoch, and
// samples of its dataset items (every item when samples is 0) with items
// computed from that fresh cache, on threads threads.
DagCheck check_dag_contents(const DagFile& file, uint64_t samples, unsigned threads);

}  // namespace orvtool
