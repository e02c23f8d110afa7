#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

// Our own code signature of an app bundle. "Contents/_CodeSignature" holds
// "CodeResources", a list of every file (SHA-256 and executable flag),
// folder and symbolic link (its target's text) of the bundle, each under its
// own path in the bundle, and "CodeSignature", a detached
// CMS signature of that list (OpenSSL) that carries the signer's
// certificate and its intermediates. The two are regular files and the only
// entries of that folder: everything else in the bundle is listed. The
// signer's team identifier is the organisational unit of its certificate.
class CodeSignature {
public:
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    struct Description {
        std::filesystem::path executable;
        // Common names from the signer's certificate up to its root.
        std::vector<std::string> authorities;
        // The one organisational unit of the signer's certificate; nothing
        // when it has none or several, or one with a control character or a
        // byte outside ASCII.
        std::optional<std::string> teamIdentifier;
        std::size_t sealedFiles = 0;
        std::size_t signatureBytes = 0;
        // The SHA-256 (lower-case hex) of the signed list: names exactly
        // this content.
        std::string sealDigest;
    };

    // What a verification asks beyond a signature that holds.
    struct Requirements {
        // Roots (a PEM file): every signer must chain to one of them; checked
        // before anything the signature covers is read.
        std::filesystem::path trustedRoots;
        // The signed list must have this digest (hex, as Description gives it).
        std::optional<std::string> sealDigest;
    };

    static constexpr const char* folder = "Contents/_CodeSignature";
    // Where the deployment's trusted roots (a PEM file) are named to the tools.
    static constexpr const char* rootsVariable = "KAVRI_CODE_SIGNING_ROOTS";
    // What a signed list may hold: its bytes and entries (files, folders and
    // links together), and the length of one text in it. Far above a real
    // bundle; a bundle beyond them is neither signed nor verified.
    static constexpr std::size_t maxSealBytes = 32u << 20;
    static constexpr std::size_t maxSealEntries = 50000;
    static constexpr std::size_t maxSealText = 4096;

    // Signs every file of `bundle` with the key of `certificate` (PEM files);
    // `chain` holds the intermediates (PEM, may be empty). Replaces an
    // earlier signature. Refuses a bundle holding a link that leads out of
    // it (also by way of other links) or anything but files, folders and
    // links.
    static void sign(const std::filesystem::path& bundle, const std::filesystem::path& certificate,
                     const std::filesystem::path& key, const std::filesystem::path& chain = {});

    // Throws Error, naming the first fault, unless the signature holds (its
    // signers trusted and its list the required one, when `requirements` say
    // so), the list it seals is well formed, and the bundle has exactly the
    // files, folders and links it lists, each under its own path and
    // unchanged, and every link stays inside the bundle.
    static void verify(const std::filesystem::path& bundle, const Requirements& requirements = {});

    // The signature's signer and the list it signed; throws Error when the
    // bundle is not signed by one signer or its list is not the one signed
    // or not well formed.
    static Description describe(const std::filesystem::path& bundle);

    // verify() with the signers chaining to one of the roots in
    // `trustedRoots` (PEM), and the one signer's certificate for code
    // signing. Throws Error.
    static void assess(const std::filesystem::path& bundle, const std::filesystem::path& trustedRoots);

    // A value as the tools print it: one line, control characters, bytes
    // outside ASCII and backslashes written as escapes.
    static std::string shown(std::string_view text);
};

}  // namespace kavri
