#include "core/kavri_constants.h"

#include "core/bundle_info.h"
#include "core/deployment.h"
#include "core/kavri_store.h"
#include "platform/bundle/app_bundle.h"
#include "platform/ne/tunnel_control_protocol.h"
#include "platform/runtime/log.h"

namespace kavri {

// The store holds the text (once, as "cached_singbox_config"; twice would
// still fit), the rest of its reply (the metadata and detection settings it
// carried), and 1 MiB for the other keys, each bounded by the cap of the
// reply it comes from (the largest a catalogue of 512 KiB).
static_assert(2 * KavriConstants::maxConfigBytes +
                  (KavriConstants::maxSubscriptionReplyBytes - KavriConstants::maxConfigBytes) + (1 << 20) <=
              KavriStore::maxFileBytes);
// A start request's line holds the text with every byte escaped ("\u0001"
// is six bytes) and 1 MiB for the rest of the request.
static_assert(6 * KavriConstants::maxConfigBytes + (1 << 20) <= TunnelControlProtocol::maxLineBytes);

std::string KavriConstants::apiBaseURL() { return Deployment::current().apiBaseURL; }
std::string KavriConstants::supportURL() { return Deployment::current().supportURL; }
std::string KavriConstants::botURL() { return Deployment::current().botURL; }
std::string KavriConstants::testflightURL() { return Deployment::current().testflightURL; }
std::string KavriConstants::otherDevicesURL() { return Deployment::current().otherDevicesURL; }
std::string KavriConstants::privacyURL() { return Deployment::current().privacyURL; }
std::string KavriConstants::termsURL() { return Deployment::current().termsURL; }
std::string KavriConstants::webBotURL() { return Deployment::current().webBotURL; }

const PlistValue::Dict& KavriConstants::bundleInfo() {
    static const PlistValue::Dict info = [] {
        const auto bundle = AppBundle::mainBundlePath();
        std::string why;
        auto read = BundleInfo::read(bundle, &why);
        // Outside a bundle (a test, a tool) there is simply none; a file
        // that is there but cannot be used is worth a line.
        if (!read && why != "missing")
            Log::line("[Kavri] !! " + AppBundle::infoPlist(bundle).string() + " is " + why +
                      ": its version keys count as missing");
        return read.value_or(PlistValue::Dict{});
    }();
    return info;
}

namespace {

std::string questionIfMissing(const PlistValue::Dict& info, const char* key) {
    const auto it = info.find(key);
    if (it == info.end() || !it->second.is<std::string>()) return "?";
    return *it->second.get<std::string>();
}

}  // namespace

std::string KavriConstants::versionText(const PlistValue::Dict& info) {
    return questionIfMissing(info, "CFBundleShortVersionString") + " (" + questionIfMissing(info, "CFBundleVersion") +
           ")";
}

std::string KavriConstants::versionText() { return versionText(bundleInfo()); }

std::string KavriConstants::buildFromInfo(const PlistValue::Dict& info) {
    const auto it = info.find("CFBundleVersion");
    if (it == info.end() || !it->second.is<std::string>()) return "0";
    return *it->second.get<std::string>();
}

const std::string& KavriConstants::clientBuild() {
    static const std::string build = buildFromInfo(bundleInfo());
    return build;
}

}  // namespace kavri
