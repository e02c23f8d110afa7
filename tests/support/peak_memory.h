#pragma once

#include <malloc.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace kavri::test {

// A "Vm…:" line of /proc/self/status, in bytes.
inline std::optional<std::size_t> processMemory(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(field)) continue;
        std::istringstream in(line.substr(field.size()));
        std::size_t kib = 0;
        if (in >> kib) return kib * 1024;
    }
    return std::nullopt;
}

// How far the process's resident memory rose above what it held before
// while `work` ran: memory the allocator keeps free goes back to the system
// first (so that what `work` takes counts, however much earlier work freed),
// and the peak ("VmHWM") is reset to the present through
// /proc/self/clear_refs. Nothing where the kernel cannot reset it.
template <class Work>
std::optional<std::size_t> peakGrowth(Work&& work) {
    ::malloc_trim(0);
    {
        std::ofstream reset("/proc/self/clear_refs");
        if (!(reset << "5" << std::flush)) return std::nullopt;
    }
    const auto before = processMemory("VmRSS:");
    work();
    const auto peak = processMemory("VmHWM:");
    if (!before || !peak) return std::nullopt;
    return *peak > *before ? *peak - *before : 0;
}

}  // namespace kavri::test
