#include "core/bundle_info.h"

#include <cerrno>
#include <cstring>

#include "core/property_list.h"
#include "platform/bundle/app_bundle.h"

namespace kavri {

std::optional<PlistValue::Dict> BundleInfo::read(const std::filesystem::path& bundle, std::string* why) {
    const auto fail = [&](std::string text) -> std::optional<PlistValue::Dict> {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    int error = 0;
    const auto bytes = AppBundle::readInfoPlist(bundle, maxFileBytes, error);
    if (!bytes) {
        switch (error) {
            case ENOENT:
                return fail("missing");
            case ELOOP:
                return fail("a link");
            case EINVAL:
                return fail("not a regular file");
            case EFBIG:
                return fail("longer than " + std::to_string(maxFileBytes) + " bytes");
            default:
                return fail(std::strerror(error));
        }
    }
    const auto value = PropertyList::decode(*bytes);
    if (!value) return fail("not a property list");
    const auto* dict = value->get<PlistValue::Dict>();
    if (!dict) return fail("not a dictionary");
    return *dict;
}

}  // namespace kavri
