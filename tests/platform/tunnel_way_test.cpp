// Which way a tunnel run goes: the switch, then the grant.
#include "platform/grant/tunnel_way.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kavri {
namespace {

// Every status shares the folder "/g/1.12.25", so each expected line and launcher path below can
// spell it out; the reason is left empty unless a case needs one in its line.
EngineGrant::Status grantOf(EngineGrant::Kind kind, const std::string& reason = "") {
    EngineGrant::Status status;
    status.kind = kind;
    status.folder = "/g/1.12.25";
    status.reason = reason;
    return status;
}

// Only the exact text "0" skips the grant: "00", "" and an unset variable all ask it, so with an
// approved grant "00" still runs system-wide.
TEST(TunnelWay, SwitchZeroIsTheLocalProxyElseTheGrantDecides) {
    const auto approved = grantOf(EngineGrant::Kind::approved);
    const auto none = grantOf(EngineGrant::Kind::notGranted, "no grant in /g/1.12.25");
    const auto older = grantOf(EngineGrant::Kind::otherRelease, "the engine 1.12.24 is granted, not this release's 1.12.25");
    struct Case {
        const char* setting;
        EngineGrant::Status grant;
        bool asked;  // whether the grant is looked at
        bool systemWide;
        std::string line;
    } cases[] = {
        {"0", approved, false, false, "[Kavri] tunnel: local proxy only (KAVRI_SYSTEM_TUNNEL=0)"},
        {nullptr, approved, true, true, "[Kavri] tunnel: system-wide, the approved engine in /g/1.12.25"},
        {"1", approved, true, true, "[Kavri] tunnel: system-wide, the approved engine in /g/1.12.25"},
        {"", approved, true, true, "[Kavri] tunnel: system-wide, the approved engine in /g/1.12.25"},
        {"00", approved, true, true, "[Kavri] tunnel: system-wide, the approved engine in /g/1.12.25"},
        {nullptr, none, true, false, "[Kavri] tunnel: local proxy only (no grant in /g/1.12.25)"},
        {"1", none, true, false, "[Kavri] tunnel: local proxy only (no grant in /g/1.12.25)"},
        {nullptr, older, true, false,
         "[Kavri] tunnel: local proxy only (the engine 1.12.24 is granted, not this release's 1.12.25)"},
        {nullptr, grantOf(EngineGrant::Kind::broken, "/g/1.12.25/sing-box is not this release's engine"), true, false,
         "[Kavri] tunnel: local proxy only (/g/1.12.25/sing-box is not this release's engine)"},
    };
    for (const auto& c : cases) {
        // Quotes the setting so that an empty string and an unset variable read apart in a
        // failure's trace.
        SCOPED_TRACE(c.setting ? std::string("\"") + c.setting + "\"" : std::string("unset"));
        bool asked = false;
        // The grant comes through a callback so the test can see whether decide looked at it at
        // all; for "0" it must not.
        const auto way = TunnelWay::decide(c.setting, [&] {
            asked = true;
            return c.grant;
        });
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(way.systemWide, c.systemWide);
        EXPECT_EQ(way.line, c.line);
        // The launcher is checked only on the system-wide way; it is the grant's folder plus
        // "kavri-engine-launcher".
        if (c.systemWide) {
            EXPECT_EQ(way.grant.launcher(), "/g/1.12.25/kavri-engine-launcher");
        }
    }
}

// Root is never approval: with no grant of its own (the tests' grant root
// is an empty folder) it runs the local way.
TEST(TunnelWay, RootWithNoGrantRunsTheLocalProxy) {
    if (::getuid() != 0) GTEST_SKIP() << "not root";
    // Uses the real grant check instead of a prepared status, so the reason comes from what is
    // actually on disk.
    const auto way = TunnelWay::decide(nullptr, [] { return EngineGrant::check(); });
    EXPECT_FALSE(way.systemWide);
    // The expected folder is the grant root joined with this release's version, as the reason
    // names it.
    EXPECT_EQ(way.line, "[Kavri] tunnel: local proxy only (no grant in " +
                            (EngineGrant::root() / EngineGrant::releaseVersion()).string() + ")");
}

}  // namespace
}  // namespace kavri
