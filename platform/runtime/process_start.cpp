#include "platform/runtime/process_start.h"

#include <fstream>
#include <sstream>
#include <string>

#include "platform/runtime/decimal.h"

namespace kavri {

std::optional<std::uint64_t> ProcessStart::of(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // One line of a few hundred bytes; the command name in it is at most 16.
    std::string line;
    if (!in || !std::getline(in, line) || line.size() > 4096) return std::nullopt;
    // The command name, in parentheses, may hold spaces and parentheses of
    // its own: the fields after it follow the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Fields 3 (the state) to 22 (the start time).
    for (int n = 3; n <= 22; ++n)
        if (!(fields >> field)) return std::nullopt;
    const auto start = Decimal::int64(field);
    if (!start || *start < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*start);
}

}  // namespace kavri
