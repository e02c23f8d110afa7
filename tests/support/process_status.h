#pragma once
// The fields of /proc/<pid>/status ("Uid", "CapEff", "NoNewPrivs", ...), each
// value without its leading blanks; empty when the process is gone.
#include <sys/types.h>

#include <fstream>
#include <map>
#include <string>

namespace kavri::test {

inline std::map<std::string, std::string> processStatus(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            fields[line.substr(0, colon)] = value;
        }
    return fields;
}

}  // namespace kavri::test
