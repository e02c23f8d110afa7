#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plist_value.h"

namespace kavri {

// Property-list files on libplist: any format is read, the binary one written.
class PropertyList {
public:
    // What decode made of values it could not hold as they were, each named
    // by its path ("outer.inner", "list[2]").
    struct Mended {
        // Dates beyond CheckedDate's range, held at its end (earliest() or
        // lastSecond()); an encodeBinary writes them back so.
        std::vector<std::string> heldDates;
        // Values left out of their dictionary or array: a date that is no
        // moment (NaN), a text or key that is not UTF-8, holds a NUL
        // character or half of a UTF-16 surrogate pair (no text the file
        // can hold again), a kind of value that has no PlistValue (a keyed
        // archive's reference). A key left out goes with its value.
        std::vector<std::string> leftOut;
    };

    // The value at the top of the file, or nothing when the file does not
    // parse, nests deeper than the parser survives, or its top value itself
    // is left out. Any format libplist reads is read (binary, XML). A value
    // it cannot hold is held or left out alone, never the file for it: see
    // Mended, filled in when given.
    static std::optional<PlistValue> decode(std::string_view bytes, Mended* mended = nullptr);
    // The binary form, or nothing when a value has no property-list form
    // (a text holding NUL or bytes that are not UTF-8, in a key or a value;
    // a date outside CheckedDate's range). decode reads back all it writes.
    static std::optional<std::string> encodeBinary(const PlistValue& value);
    // What of `value` has a binary form: a dictionary loses each entry whose
    // key, or whose value as a whole, has none (dictionaries inside are
    // trimmed the same way, an array goes whole); the keys left out are added
    // to `leftOut` as "outer.inner" paths. Nothing when the value itself has
    // no form.
    static std::optional<PlistValue> storablePart(const PlistValue& value, std::vector<std::string>& leftOut);
};

}  // namespace kavri
