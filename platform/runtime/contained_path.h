#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kavri {

// Where a path below a root folder (an image's mount point, a bundle) leads
// on disk once every symbolic link on its way is followed, with the root as
// the top: what RelativePath judges from a link's text alone, resolved
// against the links actually in place. Links are read, never followed by the
// system, so a link can never carry the walk out of the root unseen.
class ContainedPath {
public:
    // At most this many links are followed for one path (as the system does).
    static constexpr int maxLinks = 40;

    // The work a whole walk (every link of an image or a bundle) may spend on
    // resolving its paths, shared by every resolve() it makes: so many links
    // followed, so many bytes of link text read and of paths looked up. Far
    // above what a real bundle needs; an input built to make each path cost
    // much runs out of it long before it runs long.
    struct Budget {
        std::size_t links = 10000;
        std::size_t bytes = 8u << 20;
        // Set once a resolution needed more than was left.
        bool exhausted = false;
    };

    // The components below the root that `path` (components below the root
    // held open as `rootFd`) leads to, every link on the way followed,
    // the last component's too. Nothing when the path leaves the root (a
    // ".." above it, an absolute link target), meets more than maxLinks
    // links or a link that cannot be read, or when `budget` runs out (which
    // it then tells). A missing component ends the lookup on disk: what
    // follows it is taken as text.
    static std::optional<std::vector<std::string>> resolve(int rootFd, const std::vector<std::string>& path,
                                                           Budget& budget);
    // One path, with a budget of its own.
    static std::optional<std::vector<std::string>> resolve(int rootFd, const std::vector<std::string>& path);
};

}  // namespace kavri
