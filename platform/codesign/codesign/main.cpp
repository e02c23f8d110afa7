// codesign: checks and describes our code signatures (see CodeSignature).
//   codesign --verify [--deep] [--strict] [-R '=cdhash H"HEX"'] BUNDLE
//   codesign -dv [--verbose=N] BUNDLE       (the description on standard error)
// With $KAVRI_CODE_SIGNING_ROOTS naming the deployment's roots, a bundle
// verifies only when its signers chain to one of them. -R names the one
// signed list the bundle must carry (its digest, as -dv prints it).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/code_signature.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: codesign --verify [--deep] [--strict] [-R '=cdhash H\"HEX\"'] BUNDLE\n"
                 "       codesign -dv [--verbose=N] BUNDLE\n");
    return 1;
}

// The digest a requirement of the form =cdhash H"HEX" names.
std::optional<std::string> requiredDigest(const std::string& requirement) {
    static const std::string head = "=cdhash H\"";
    if (!requirement.starts_with(head) || !requirement.ends_with("\"")) return std::nullopt;
    const std::string digest = requirement.substr(head.size(), requirement.size() - head.size() - 1);
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    return digest;
}

}  // namespace

int main(int argc, char** argv) {
    using kavri::CodeSignature;
    const std::vector<std::string> args(argv + 1, argv + argc);
    bool verifyMode = false, describeMode = false;
    std::string bundle;
    CodeSignature::Requirements requirements;
    if (const char* roots = std::getenv(CodeSignature::rootsVariable)) requirements.trustedRoots = roots;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--verify" || a == "-v") {
            verifyMode = true;
        } else if (a == "-dv" || a == "-d") {
            describeMode = true;
        } else if (a == "-R" && i + 1 < args.size() && !requirements.sealDigest) {
            requirements.sealDigest = requiredDigest(args[++i]);
            if (!requirements.sealDigest) return usage();
        } else if (a == "--deep" || a == "--strict" || a.starts_with("--verbose")) {
            // Every file of the bundle, nested bundles included, is always sealed and checked.
        } else if (!a.empty() && a[0] != '-' && bundle.empty()) {
            bundle = a;
        } else {
            return usage();
        }
    }
    if (bundle.empty() || verifyMode == describeMode || (describeMode && requirements.sealDigest)) return usage();
    const std::string shownBundle = CodeSignature::shown(bundle);
    try {
        if (verifyMode) {
            CodeSignature::verify(bundle, requirements);
            return 0;
        }
        // Every value as checked, one to a line.
        const auto d = CodeSignature::describe(bundle);
        std::fprintf(stderr, "Executable=%s\n", CodeSignature::shown(d.executable.string()).c_str());
        std::fprintf(stderr, "Format=app bundle\n");
        std::fprintf(stderr, "CDHash=%s\n", d.sealDigest.c_str());
        std::fprintf(stderr, "Signature size=%zu\n", d.signatureBytes);
        for (const auto& authority : d.authorities)
            std::fprintf(stderr, "Authority=%s\n", CodeSignature::shown(authority).c_str());
        std::fprintf(stderr, "TeamIdentifier=%s\n", d.teamIdentifier ? d.teamIdentifier->c_str() : "not set");
        std::fprintf(stderr, "Sealed Resources files=%zu\n", d.sealedFiles);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", shownBundle.c_str(), CodeSignature::shown(e.what()).c_str());
        return 1;
    }
}
