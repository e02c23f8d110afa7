#pragma once
// The worst shape of engine configuration inside the caps: one object of
// 262,140 keys (3.1 MB, as many values as a configuration may hold), over
// which a map that inserts a key in time linear in its size takes minutes.
#include <cstdio>
#include <string>

namespace kavri {

struct ManyKeysConfig {
    static constexpr int keys = 262140;

    // {"k000000":0,"k000001":0,...}
    static std::string text() {
        std::string out = "{";
        out.reserve(12 * keys + 2);
        for (int i = 0; i < keys; ++i) {
            char entry[16];
            std::snprintf(entry, sizeof entry, "\"k%06d\":0,", i);
            out += entry;
        }
        out.back() = '}';
        return out;
    }
};

}  // namespace kavri
