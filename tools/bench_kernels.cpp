/*
 * Reports the name of the kernel set this tool runs and turns a comma list of names into table
 * pointers, rejecting the whole list at its first bad item.
 */
#include "bench_kernels.h"

#include <algorithm>

#include "host_support/host_support.h"
#include "hex.h"
#include "session.h"

namespace orvtool {

const char* tool_kernel_set() { return orv::kernels().name; }

std::string tool_kernels_line() {
    return std::string("kernels      ") + tool_kernel_set() +
           " (this tool's own build; the library it loads chooses by the same rule)";
}

std::vector<const orv::KernelTable*> kernel_list(const std::string& text) {
    std::vector<const orv::KernelTable*> tables;
    for (const std::string_view item : comma_items(text)) {
        // The copy supplies the terminating null that c_str promises and a string_view does not.
        const std::string name(item);
        const orv::KernelTable* table = orv::kernel_table_named(name.c_str());
        if (table == nullptr)
            throw ToolError("--kernel: no kernel set '" + name + "' (the sets are avx2 and avx512)");
        // Tables are compared by address: for "avx2,avx2" the second lookup meets the pointer
        // stored by the first.
        if (std::find(tables.begin(), tables.end(), table) != tables.end())
            throw ToolError("--kernel: " + name + " is named twice");
        // The probe's flag, recorded as the tool started: the kernels' own
        // instructions would fault here.
        if (table->set == orv::KernelSet::avx512 && orv::avx512_flag() == 0)
            throw ToolError("--kernel: avx512 cannot run here: the processor, or its operating system, lacks "
                            "AVX-512 F, VL, BW or DQ");
        tables.push_back(table);
    }
    return tables;
}

}  // namespace orvtool
