#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/plist_value.h"

namespace kavri {

// The information dictionary of an app bundle: its Contents/Info.plist, in
// any property-list format.
class BundleInfo {
public:
    // A longer file is refused unread: a real one holds a few kilobytes.
    static constexpr std::size_t maxFileBytes = 256 * 1024;

    // The dictionary of the bundle at `bundle`; nothing when the file is
    // missing, is no regular file (a link, a folder, a pipe), is longer than
    // maxFileBytes or holds no dictionary. `why`, when given, says which
    // ("missing" when there is no file at all).
    static std::optional<PlistValue::Dict> read(const std::filesystem::path& bundle, std::string* why = nullptr);
};

}  // namespace kavri
