#pragma once

#include <cstddef>
#include <string>

#include "core/plist_value.h"

namespace kavri {

// The product's identifiers, links, capability list and build number.
class KavriConstants {
public:
    static constexpr const char* platformName = "macos";
    static constexpr const char* appBundleID = "com.kavri-app.mac";
    static constexpr const char* tunnelBundleID = "com.kavri-app.mac.tunnel";
    static constexpr const char* appGroup = "group.com.kavri-app.app.shared";
    static constexpr const char* backgroundRefreshIdentifier = "com.kavri-app.app.refresh";
    static constexpr const char* urlScheme = "kavri";
    static constexpr const char* legalEntity = "Каври";
    // Sent unchanged as "X-Kavri-Caps".
    static constexpr const char* clientCaps =
        "selector,switch,groupn,goodput,cplearn,panic,cfgreset,stab2,proto=reality|httpupgrade|hysteria2|anytls|ss2022";
    // Seconds between subscription pulls when the server names none.
    static constexpr double defaultPullInterval = 21600;

    // Longest configuration text (the engine's JSON) taken in where one
    // enters: a subscription reply's (durnel's poll, the app's pull) and a
    // start's options (ConfigText). The shared store holds it beside its
    // other keys (even twice), and a start request's line holds it escaped
    // throughout (TunnelControlProtocol::maxLineBytes).
    static constexpr std::size_t maxConfigBytes = 4 << 20;
    // Deepest nesting of arrays and objects such a text may have, and the
    // subscription reply that carries it, wherever one is read (the app's
    // pull, durnel's poll and start): copying and printing a parsed value
    // recurse once per level.
    static constexpr std::size_t maxConfigNesting = 512;
    // A subscription reply carries the configuration and its metadata: a
    // longer one fails before it is read whole.
    static constexpr std::size_t maxSubscriptionReplyBytes = 2 * maxConfigBytes;

    // Deployment links (see Deployment).
    static std::string apiBaseURL();
    static std::string supportURL();
    static std::string botURL();
    static std::string testflightURL();
    static std::string otherDevicesURL();
    static std::string privacyURL();
    static std::string termsURL();
    static std::string webBotURL();

    // The running program's build number ("X-Kavri-Build"): its bundle's.
    static const std::string& clientBuild();
    // The build number an information dictionary names: its "CFBundleVersion"
    // when that is text, else "0".
    static std::string buildFromInfo(const PlistValue::Dict& info);
    // "<short version> (<build>)" of an information dictionary, "?" for a
    // missing or non-text value; of the running program without one.
    static std::string versionText(const PlistValue::Dict& info);
    static std::string versionText();
    // The information dictionary of the bundle that holds the running
    // program (AppBundle::mainBundlePath()), read once, on first use; empty
    // when there is none (a program outside a bundle: a test, a tool).
    static const PlistValue::Dict& bundleInfo();
};

}  // namespace kavri
