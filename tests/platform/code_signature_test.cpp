/*
 * Tests CodeSignature's signing and checking of a bundle folder. sign writes a seal into
 * CodeSignature::folder, and verify checks the bundle against that seal. describe reports the
 * signer's team, executable and authorities, and assess also requires a chain to a given roots
 * file. Each test builds a fresh fake bundle in a temporary folder and signs it with identities
 * from the shared TestPki. It then edits files and links, or writes seals by hand, to check which
 * bundles are refused and with what message. Some checks run the built codesign tool as a process
 * and read its exit status and output.
 */
#include "platform/codesign/code_signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/runtime/process_runner.h"
#include "testing/test_pki.h"
#include "tests/support/fake_bundle.h"
#include "tests/support/seal_signing.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// The team identifier the signing identities are issued for; describe() must report it back.
const std::string team = "KV7TEAM0ID";
// The command-line tool from the build tree, used where a test checks its exit status or printed
// lines.
const std::string codesignTool = std::string(KAVRI_BINARY_DIR) + "/platform/tools/codesign";

// By default the identity is the team's and chains to the test CA; trusted = false gives one that
// does not.
void sign(const fs::path& bundle, const std::string& signer = team, bool trusted = true) {
    const auto identity = TestPki::shared().signingIdentity(signer, trusted);
    CodeSignature::sign(bundle, identity.certFile, identity.keyFile);
}

// Besides the fake bundle's files, it adds a rules file and two links that stay inside the bundle.
// Every signed bundle therefore has links whose targets the seal must record.
fs::path makeBundle(const test::TempDir& temp) {
    const fs::path app = temp / "Kavri.app";
    test::writeFakeBundle(app, "new", temp / "launches");
    fs::create_directories(app / "Contents" / "Resources" / "rules");
    std::ofstream(app / "Contents" / "Resources" / "rules" / "ru.srs") << "SRS rules";
    fs::create_directory_symlink("../Resources", app / "Contents" / "MacOS" / "resources");
    fs::create_directory_symlink("MacOS", app / "Contents" / "Programs");
    return app;
}

TEST(CodeSignatureTest, ASignedBundleVerifiesAndNamesItsSignerAndTeam) {
    test::TempDir temp;
    const fs::path app = makeBundle(temp);
    sign(app);
    EXPECT_NO_THROW(CodeSignature::verify(app));
    const auto d = CodeSignature::describe(app);
    EXPECT_EQ(d.teamIdentifier, team);
    EXPECT_EQ(d.executable, app / "Contents" / "MacOS" / "kavri");
    // The authorities run from the signing certificate up to the test CA.
    EXPECT_EQ(d.authorities, (std::vector<std::string>{"Developer ID Application: KV7TEAM0ID", "Kavri test CA"}));
    EXPECT_NO_THROW(CodeSignature::assess(app, TestPki::shared().caFile()));
}

TEST(CodeSignatureTest, AnyChangeAfterSigningBreaksTheSignature) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"one byte of a file", [](const fs::path& app) { std::ofstream(app / "Contents/version") << "neW"; }},
        {"a file added", [](const fs::path& app) { std::ofstream(app / "Contents/Resources/extra"); }},
        {"a file removed", [](const fs::path& app) { fs::remove(app / "Contents/Resources/rules/ru.srs"); }},
        {"a folder added", [](const fs::path& app) { fs::create_directory(app / "Contents/Plugins"); }},
        {"a file no longer executable",
         [](const fs::path& app) { fs::permissions(app / "Contents/MacOS/kavri", fs::perms(0644)); }},
        {"a link retargeted",
         [](const fs::path& app) {
             // The link keeps its name but gets a new target, which must still break the seal.
             fs::remove(app / "Contents/MacOS/resources");
             fs::create_directory_symlink("../MacOS", app / "Contents/MacOS/resources");
         }},
        {"a link renamed",
         [](const fs::path& app) { fs::rename(app / "Contents/Programs", app / "Contents/Executables"); }},
        {"a link added beside one to the same place",
         [](const fs::path& app) { fs::create_directory_symlink("MacOS", app / "Contents/Added"); }},
        {"a link removed", [](const fs::path& app) { fs::remove(app / "Contents/Programs"); }},
        {"a link out of the bundle",
         [](const fs::path& app) { fs::create_symlink("../../../elsewhere", app / "Contents/Resources/out"); }},
        {"the signature removed", [](const fs::path& app) { fs::remove_all(app / CodeSignature::folder); }},
        {"the signed list edited",
         [](const fs::path& app) {
             // Appending one space to the signed list is enough to break the signature over it.
             std::ofstream(app / CodeSignature::folder / "CodeResources", std::ios::app) << " ";
         }},
        {"a file added to the signature's folder",
         [](const fs::path& app) { std::ofstream(app / CodeSignature::folder / "run.sh") << "#!/bin/sh\n"; }},
        {"a folder added to the signature's folder",
         [](const fs::path& app) { fs::create_directory(app / CodeSignature::folder / "more"); }},
        {"a link out of the bundle added to the signature's folder",
         [](const fs::path& app) {
             // A directory link added inside the signature's folder that climbs out of the bundle.
             fs::create_directory_symlink("../../../../..", app / CodeSignature::folder / "up");
         }},
        {"a link inside the bundle added to the signature's folder",
         [](const fs::path& app) { fs::create_symlink("CodeResources", app / CodeSignature::folder / "Resources"); }},
        {"the signature's list made a link to a copy of it",
         [](const fs::path& app) {
             // The list's content stays identical, but it becomes a link to a copy; that alone
             // must fail.
             const fs::path list = app / CodeSignature::folder / "CodeResources";
             fs::copy_file(list, app / "Contents" / "list");
             fs::remove(list);
             fs::create_symlink("../list", list);
         }},
        {"the signature's folder made a link to a copy of it",
         [](const fs::path& app) {
             // The whole folder becomes a link to a copy of itself; the bytes match, yet it is
             // refused.
             fs::copy(app / CodeSignature::folder, app / "Contents" / "sig");
             fs::remove_all(app / CodeSignature::folder);
             fs::create_directory_symlink("sig", app / CodeSignature::folder);
         }},
    };
    // Each case starts from its own freshly signed bundle, so one change never leaks into the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        const fs::path app = makeBundle(temp);
        sign(app);
        c.change(app);
        // Both checks must refuse: assess goes no further than verify on a broken seal.
        EXPECT_THROW(CodeSignature::verify(app), CodeSignature::Error);
        EXPECT_THROW(CodeSignature::assess(app, TestPki::shared().caFile()), CodeSignature::Error);
    }
}

TEST(CodeSignatureTest, OnlyASignerUnderATrustedRootPassesTheAssessment) {
    test::TempDir temp;
    const fs::path app = makeBundle(temp);
    sign(app, team, false);
    // An untrusted signer still verifies, because the seal matches; only assess judges trust.
    EXPECT_NO_THROW(CodeSignature::verify(app));
    EXPECT_EQ(CodeSignature::describe(app).teamIdentifier, team);
    EXPECT_THROW(CodeSignature::assess(app, TestPki::shared().caFile()), CodeSignature::Error);
    // A roots file that does not exist in the temporary folder cannot vouch for anyone.
    EXPECT_THROW(CodeSignature::assess(app, temp / "no-roots.pem"), CodeSignature::Error);

    // A server certificate of the trusted root is no code-signing identity.
    CodeSignature::sign(app, TestPki::shared().certFile(), TestPki::shared().keyFile());
    // Signing with the CA's server certificate gives a seal that verifies, but assess rejects it
    // as a code-signing identity.
    EXPECT_NO_THROW(CodeSignature::verify(app));
    EXPECT_THROW(CodeSignature::assess(app, TestPki::shared().caFile()), CodeSignature::Error);
}

TEST(CodeSignatureTest, ABundleWithALinkOutOfItIsNeverSigned) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> links;  // path in Contents, target
    } cases[] = {
        {"an absolute link", {{"passwd", "/etc/passwd"}}},
        {"a link that climbs out", {{"up", "../.."}}},
        // Each target stays inside as text; the second leads out by way of the first.
        {"a link out by way of another link", {{"top", ".."}, {"out", "top/.."}}},
        {"links that lead to each other", {{"a", "b"}, {"b", "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        const fs::path app = makeBundle(temp);
        // Links are made directly in Contents, so sign and describe must both refuse them.
        for (const auto& [path, target] : c.links) fs::create_symlink(target, app / "Contents" / path);
        EXPECT_THROW(sign(app), CodeSignature::Error);
        EXPECT_THROW(CodeSignature::describe(app), CodeSignature::Error);
    }
}

// The signer removes and writes only inside the bundle, never by way of a
// link: a Contents that is a link to a folder beside the bundle is refused
// before anything goes, and an old signature's folder that is a link is
// removed itself, not what it leads to.
TEST(CodeSignatureTest, TheSignerNeverRemovesOrWritesOutsideTheBundle) {
    test::TempDir temp;
    const fs::path outside = temp / "outside";
    // A folder beside the bundle shaped like a signature folder, to catch a signer that follows
    // links.
    fs::create_directories(outside / "_CodeSignature");
    std::ofstream(outside / "_CodeSignature" / "CodeResources") << "not the bundle's";
    // The outside file keeps its text, and the outside folder still holds exactly its one entry.
    const auto untouched = [&] {
        EXPECT_EQ(test::readFile(outside / "_CodeSignature" / "CodeResources"), "not the bundle's");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    };

    const fs::path linked = temp / "X.app";
    fs::create_directory(linked);
    // Contents itself is a link to the outside folder, which sign must refuse before touching
    // anything.
    fs::create_directory_symlink("../outside", linked / "Contents");
    EXPECT_THROW(sign(linked), CodeSignature::Error);
    untouched();

    const fs::path app = makeBundle(temp);
    // The old signature's folder is a link out. Signing removes the link and writes a real folder
    // in its place.
    fs::create_directory_symlink("../../outside/_CodeSignature", app / CodeSignature::folder);
    sign(app);
    EXPECT_FALSE(fs::is_symlink(app / CodeSignature::folder));
    EXPECT_NO_THROW(CodeSignature::verify(app));
    untouched();
}

// Whatever makes the signer refuse a bundle is found before it removes
// anything: a bundle signed before keeps its old signature whole.
TEST(CodeSignatureTest, ARefusedBundleKeepsItsOldSignatureWhole) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        // When set, the key of another identity is paired with the team's certificate.
        bool otherKey = false;
    } cases[] = {
        {"a folder in the signature's folder",
         [](const fs::path& app) { fs::create_directory(app / CodeSignature::folder / "extra"); }},
        {"a link out of the bundle", [](const fs::path& app) { fs::create_symlink("/etc", app / "Contents/out"); }},
        {"a key that does not fit the certificate", [](const fs::path&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        const fs::path app = makeBundle(temp);
        sign(app);
        const fs::path resources = app / CodeSignature::folder / "CodeResources";
        const fs::path signature = app / CodeSignature::folder / "CodeSignature";
        // Copies of both signature files are kept, to compare them after the refused signing.
        const std::string list = test::readFile(resources), signed_ = test::readFile(signature);
        c.change(app);
        const auto identity = TestPki::shared().signingIdentity(team, true);
        // The other team's key does not match the team's certificate, so signing must fail.
        const auto other = TestPki::shared().signingIdentity("OTHERTEAM1", true);
        EXPECT_THROW(CodeSignature::sign(app, identity.certFile, c.otherKey ? other.keyFile : identity.keyFile),
                     CodeSignature::Error);
        // Both old files are still regular files with the same bytes: nothing was removed first.
        ASSERT_TRUE(fs::is_regular_file(resources));
        ASSERT_TRUE(fs::is_regular_file(signature));
        EXPECT_EQ(test::readFile(resources), list);
        EXPECT_EQ(test::readFile(signature), signed_);
    }
}

TEST(CodeSignatureTest, TheToolRefusesABundleWhoseLinksWereRenamedOrAdded) {
    const auto verifies = [](const fs::path& app) {
        // Only the tool's exit status is compared: 0 verifies, 1 is refused.
        return ProcessRunner::run(codesignTool, {"--verify", "--deep", "--strict", app.string()}).status;
    };
    test::TempDir temp;
    const fs::path app = makeBundle(temp);
    sign(app);
    EXPECT_EQ(verifies(app), 0);
    fs::rename(app / "Contents/Programs", app / "Contents/Executables");
    // Renaming a link fails the check, and renaming it back restores it, so the seal covers link
    // names.
    EXPECT_EQ(verifies(app), 1);
    fs::rename(app / "Contents/Executables", app / "Contents/Programs");
    EXPECT_EQ(verifies(app), 0);
    fs::create_directory_symlink("MacOS", app / "Contents/Added");
    EXPECT_EQ(verifies(app), 1);
    fs::remove(app / "Contents/Added");
    EXPECT_EQ(verifies(app), 0);

    // Nothing but the signature's own two files lives in its folder.
    for (const auto& add : std::vector<std::function<void(const fs::path&)>>{
             [](const fs::path& at) { std::ofstream(at) << "#!/bin/sh\n"; },
             [](const fs::path& at) { fs::create_directory_symlink("../../../../..", at); },
         }) {
        // Any extra entry in the signature's folder fails the check: a file first, then a link
        // that climbs out.
        const fs::path added = app / CodeSignature::folder / "added";
        add(added);
        EXPECT_EQ(verifies(app), 1);
        fs::remove(added);
        EXPECT_EQ(verifies(app), 0);
    }
}

TEST(CodeSignatureTest, TheTeamIsTheCertificatesOneUnitAndOnlyAPrintableOne) {
    struct Case {
        const char* name;
        std::vector<std::string> units;
    } cases[] = {
        {"ours, a NUL and another", {team + '\0' + "OTHERTEAM1"}},
        {"ours, a line feed and another", {team + "\nOTHERTEAM1"}},
        {"ours and another", {team, "OTHERTEAM1"}},
        {"another and ours", {"OTHERTEAM1", team}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        const fs::path app = makeBundle(temp);
        // Each string in units becomes one unit of the certificate's subject.
        const auto identity = TestPki::shared().signingIdentity(c.units);
        CodeSignature::sign(app, identity.certFile, identity.keyFile);
        EXPECT_NO_THROW(CodeSignature::verify(app));
        // The seal still verifies; only the team is withheld.
        EXPECT_EQ(CodeSignature::describe(app).teamIdentifier, std::nullopt);
        const auto result = ProcessRunner::run(codesignTool, {"-dv", app.string()});
        EXPECT_EQ(result.status, 0);
        // One line names the team, and it names none.
        std::vector<std::string> teamLines;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);)
            if (line.find("TeamIdentifier=") != std::string::npos) teamLines.push_back(line);
        // The tool prints exactly one team line, saying none is set.
        EXPECT_EQ(teamLines, std::vector<std::string>{"TeamIdentifier=not set"}) << result.output;
    }
}

TEST(CodeSignatureTest, AMalformedSealIsRefusedWithAMessage) {
    // 300000 opening brackets and 300000 closing ones, to check that nesting depth is bounded.
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    // An object holding every member but the value of "files", which each case completes.
    const std::string files = R"({"executable":"Contents/MacOS/kavri","folders":[],"links":{},"files":)";
    const struct Case {
        const char* name;
        std::string seal;
    } cases[] = {
        {"nested 300000 deep", deep},
        {"deep inside a member", files + "{\"a\":" + deep + "}}"},
        {"not JSON", "{\"executable\":"},
        {"a list", "[]"},
        {"its files as a list", files + "[]}"},
        {"a file without its digest", files + R"({"Contents/version":{"executable":false}}})"},
        {"a link to a number", R"({"executable":"x","files":{},"folders":[],"links":{"a":1}})"},
        {"a member more", files + R"({},"more":1})"},
        {"more entries than a bundle may hold",
         [&] {
             std::string many = files + "{";
             // Looping up to and including maxSealEntries makes one entry more than the limit.
             for (std::size_t i = 0; i <= CodeSignature::maxSealEntries; ++i)
                 many += (i ? ",\"f" : "\"f") + std::to_string(i) + R"(":{"sha256":"","executable":false})";
             return many + "}}";
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        const fs::path app = makeBundle(temp);
        // The hand-written seal is stored with the team's identity. Every case must then end in
        // the same message for an unreadable seal.
        test::writeSignedSeal(app, c.seal, {TestPki::shared().signingIdentity(team)});
        try {
            CodeSignature::verify(app);
            ADD_FAILURE() << "verified";
        } catch (const CodeSignature::Error& e) {
            EXPECT_STREQ(e.what(), "the sealed resources are not readable");
        }
        EXPECT_THROW(CodeSignature::describe(app), CodeSignature::Error);
        // The tool answers, rather than dying on the way.
        for (const auto& mode : {"--verify", "-dv"}) {
            const auto result = ProcessRunner::run(codesignTool, {mode, app.string()});
            // The tool must exit with 1 and print the same message in both modes.
            EXPECT_EQ(result.status, 1) << mode;
            EXPECT_NE(result.output.find("the sealed resources are not readable"), std::string::npos) << mode;
        }
    }
}

TEST(CodeSignatureTest, AnUntrustedSignersListIsRefusedBeforeItIsRead) {
    // Empty objects: a list that, read whole, costs many times its size.
    std::string bomb = "{\"x\":[";
    for (int i = 0; i < 300000; ++i) bomb += "{},";
    bomb += "{}]}";
    test::TempDir temp;
    const fs::path app = makeBundle(temp);
    test::writeSignedSeal(app, bomb, {TestPki::shared().signingIdentity(team, false)});
    // The tool takes its roots file from the environment variable named by
    // CodeSignature::rootsVariable.
    const std::map<std::string, std::string> roots{{CodeSignature::rootsVariable, TestPki::shared().caFile()}};
    const auto result = ProcessRunner::run(codesignTool, {"--verify", "--deep", "--strict", app.string()}, roots);
    EXPECT_EQ(result.status, 1);
    // The refusal names the signer's trust rather than anything about the seal's shape.
    EXPECT_NE(result.output.find("the signer is not trusted"), std::string::npos) << result.output;
    EXPECT_THROW(CodeSignature::assess(app, TestPki::shared().caFile()), CodeSignature::Error);
}

TEST(CodeSignatureTest, LinksThatTogetherTakeTooMuchWorkToFollowAreRefused) {
    test::TempDir temp;
    const fs::path app = makeBundle(temp);
    sign(app);
    // 38 links, each to the next by way of a target of 4 KB, and 60 links to
    // the first: each path within what the system follows, all of them far
    // beyond what a bundle needs.
    const fs::path resources = app / "Contents" / "Resources";
    // Targets of 4000 characters of "./", each ending in the next link's name.
    std::string dots;
    while (dots.size() < 4000) dots += "./";
    // l1 through l38 form a chain, and l38 ends at rules. Following l1 reads 38 targets of about 4
    // KB, roughly 152 KB.
    for (int i = 1; i <= 38; ++i)
        fs::create_symlink(dots + (i < 38 ? "l" + std::to_string(i + 1) : "rules"),
                           resources / ("l" + std::to_string(i)));
    // Sixty more links to l1 make the checker repeat that chain of reads many more times.
    for (int i = 0; i < 60; ++i) fs::create_symlink("l1", resources / ("x" + std::to_string(i)));
    try {
        CodeSignature::verify(app);
        ADD_FAILURE() << "verified";
    } catch (const CodeSignature::Error& e) {
        // The refusal names the work needed to follow the links, not a link that leaves the
        // bundle.
        EXPECT_STREQ(e.what(), "the bundle's links take too much work to follow");
    }
    EXPECT_THROW(sign(app), CodeSignature::Error);
}

}  // namespace
}  // namespace kavri
