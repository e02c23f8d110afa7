#include "platform/codesign/code_signature.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "platform/bundle/app_bundle.h"
#include "platform/runtime/c_handle.h"
#include "platform/runtime/contained_path.h"
#include "platform/runtime/file_descriptor.h"
#include "platform/runtime/relative_path.h"

namespace kavri {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Bio = CHandle<BIO, BIO_free>;
using Cert = CHandle<X509, X509_free>;
using Key = CHandle<EVP_PKEY, EVP_PKEY_free>;
using Cms = CHandle<CMS_ContentInfo, CMS_ContentInfo_free>;
using Certs = std::unique_ptr<STACK_OF(X509), StackFree>;

constexpr const char* resourcesName = "CodeResources";
constexpr const char* signatureName = "CodeSignature";
// The signature's folder in Contents.
constexpr const char* signatureFolderName = "_CodeSignature";
static_assert(std::string_view(CodeSignature::folder) == "Contents/_CodeSignature");

[[noreturn]] void fail(const std::string& what) { throw CodeSignature::Error(what); }

// The signature is read whole, up to this size.
constexpr std::size_t maxSignatureBytes = 1u << 20;
// Certificates, keys and trusted roots, as the signer or the deployment name them.
constexpr std::size_t maxNamedFileBytes = 16u << 20;

// One file of the signed list.
struct SealedFile {
    std::string sha256;
    bool executable = false;
    bool operator==(const SealedFile&) const = default;
};

// The signed list: every file, folder and link of a bundle but the
// signature's own two files.
struct Seal {
    std::string executable;
    std::map<std::string, SealedFile> files;
    std::vector<std::string> folders;  // sorted
    std::map<std::string, std::string> links;
    bool operator==(const Seal&) const = default;
};

// Opens a regular file without following a link at its name.
FileDescriptor openFile(const fs::path& path, bool followLink = false) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | (followLink ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail("cannot read " + path.string());
    return fd;
}

std::string readAll(const FileDescriptor& fd, std::size_t maxBytes, const std::string& what) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read " + what);
        if (n == 0) return out;
        if (static_cast<std::size_t>(n) > maxBytes - out.size()) fail("too large: " + what);
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// A file the signer or the deployment names (a certificate, a key, the
// trusted roots).
std::string readNamedFile(const fs::path& path) {
    return readAll(openFile(path, true), maxNamedFileBytes, path.string());
}

// One of the signature's own files, reached from the bundle without
// following a link on the way: a regular file in a real folder.
std::string readSignatureFile(const fs::path& bundle, const char* name, std::size_t maxBytes) {
    FileDescriptor dir(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const auto& part : fs::path(CodeSignature::folder)) {
        if (!dir) break;
        dir = FileDescriptor(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!dir) fail("code object is not signed at all");
    FileDescriptor fd(::openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail("code object is not signed at all");
    return readAll(fd, maxBytes, std::string(CodeSignature::folder) + "/" + name);
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return hex(digest, size);
}

std::string sha256Hex(const fs::path& path) {
    const FileDescriptor fd = openFile(path);
    CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read " + path.string());
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    return hex(digest, size);
}

// Reads the signed list's text event by event, into a Seal, refusing at the
// first event that a list of that shape cannot hold: so a hostile list costs
// no more than its own text and the entries allowed, however it nests.
class SealReader final : public nlohmann::json_sax<Json> {
public:
    Seal seal;
    bool complete() const { return where_ == Where::end && members_.size() == 4; }

    bool null() override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool boolean(bool value) override {
        if (where_ != Where::file || field_ != "executable") return false;
        file_.executable = value;
        return fieldDone();
    }

    bool string(string_t& value) override {
        if (value.size() > CodeSignature::maxSealText) return false;
        switch (where_) {
            case Where::top:
                if (member_ != "executable") return false;
                seal.executable = std::move(value);
                member_.clear();
                return true;
            case Where::file:
                if (field_ != "sha256") return false;
                file_.sha256 = std::move(value);
                return fieldDone();
            case Where::folders:
                if (!counted()) return false;
                seal.folders.push_back(std::move(value));
                return true;
            case Where::links:
                if (path_.empty()) return false;
                seal.links.emplace(std::exchange(path_, {}), std::move(value));
                return true;
            default: return false;
        }
    }

    bool start_object(std::size_t) override {
        if (where_ == Where::start) {
            where_ = Where::top;
            return true;
        }
        if (where_ == Where::top && (member_ == "files" || member_ == "links")) {
            where_ = member_ == "files" ? Where::files : Where::links;
            member_.clear();
            return true;
        }
        if (where_ == Where::files && !path_.empty()) {
            where_ = Where::file;
            file_ = {};
            fields_.clear();
            return true;
        }
        return false;
    }

    bool key(string_t& name) override {
        if (name.size() > CodeSignature::maxSealText) return false;
        switch (where_) {
            case Where::top:
                if (!member_.empty() ||
                    (name != "executable" && name != "files" && name != "folders" && name != "links") ||
                    !members_.insert(name).second)
                    return false;
                member_ = std::move(name);
                return true;
            case Where::file:
                if (!field_.empty() || (name != "sha256" && name != "executable") || !fields_.insert(name).second)
                    return false;
                field_ = std::move(name);
                return true;
            case Where::files:
            case Where::links:
                if (name.empty() || !path_.empty() || !counted() || seal.files.count(name) || seal.links.count(name))
                    return false;
                path_ = std::move(name);
                return true;
            default: return false;
        }
    }

    bool end_object() override {
        switch (where_) {
            case Where::top:
                if (!member_.empty()) return false;
                where_ = Where::end;
                return true;
            case Where::file:
                if (!field_.empty() || fields_.size() != 2) return false;
                seal.files.emplace(std::exchange(path_, {}), std::move(file_));
                where_ = Where::files;
                return true;
            case Where::files:
            case Where::links:
                if (!path_.empty()) return false;
                where_ = Where::top;
                return true;
            default: return false;
        }
    }

    bool start_array(std::size_t) override {
        if (where_ != Where::top || member_ != "folders") return false;
        where_ = Where::folders;
        member_.clear();
        return true;
    }

    bool end_array() override {
        if (where_ != Where::folders) return false;
        where_ = Where::top;
        return true;
    }

private:
    enum class Where { start, top, files, file, folders, links, end };

    bool fieldDone() {
        field_.clear();
        return true;
    }
    // Counts one more entry; false beyond the limit.
    bool counted() { return ++entries_ <= CodeSignature::maxSealEntries; }

    Where where_ = Where::start;
    std::string member_;  // the top-level member whose value comes next
    std::set<std::string> members_;
    std::string path_;   // the file or link whose value comes next
    std::string field_;  // the file record's field whose value comes next
    std::set<std::string> fields_;
    SealedFile file_;
    std::size_t entries_ = 0;
};

// Parses the signed list's text: nothing when it is no JSON or not shaped as
// a list (see SealReader).
std::optional<Seal> parseSeal(const std::string& text) {
    SealReader reader;
    if (!Json::sax_parse(text, &reader) || !reader.complete()) return std::nullopt;
    return std::move(reader.seal);
}

// The signed list's text, as the signer writes it.
std::string sealText(const Seal& seal) {
    Json files = Json::object(), links = Json::object(), folders = Json::array();
    for (const auto& [path, file] : seal.files)
        files[path] = {{"sha256", file.sha256}, {"executable", file.executable}};
    for (const auto& [path, target] : seal.links) links[path] = target;
    for (const auto& folder : seal.folders) folders.push_back(folder);
    return Json{{"executable", seal.executable}, {"files", files}, {"folders", folders}, {"links", links}}.dump(1);
}

std::string nounOf(mode_t mode) {
    if (S_ISREG(mode)) return "file";
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISDIR(mode)) return "folder";
    return "special file";
}

// The signature's folder holds its two files, each a regular file, and
// nothing else.
void checkSignatureFolder(const fs::path& path, const std::string& rel, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) fail(nounOf(st.st_mode) + " in place of the signature's folder: " + rel);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path, ec)) {
        const std::string name = e.path().filename().string();
        struct stat entry {};
        if (::lstat(e.path().c_str(), &entry) != 0) fail("cannot read " + rel + "/" + name);
        if ((name != resourcesName && name != signatureName) || !S_ISREG(entry.st_mode))
            fail(nounOf(entry.st_mode) + " added: " + rel + "/" + name);
    }
    if (ec) fail("cannot list " + rel);
}

// What manifestOf does with the signature's folder: checks it holds only a
// signature (verifying), or passes it over, as a signature about to be
// replaced (signing).
enum class OldSignature { checked, replaced };

// Every file, folder and link of the bundle but the signature itself, each
// under its own path in the bundle: a link is sealed by its path and its
// target's text, never by where it leads; it must lead to a place inside the
// bundle, also by way of other links, and following them all may cost no
// more than one walk's budget.
Seal manifestOf(const fs::path& bundle, OldSignature old = OldSignature::checked) {
    struct stat top {};
    if (::lstat(bundle.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) fail("not a bundle: " + bundle.string());
    Seal seal;
    std::size_t entries = 0;
    std::vector<std::vector<std::string>> linkPaths;
    std::vector<std::vector<std::string>> pending{{}};  // folders to list, as components below the bundle
    while (!pending.empty()) {
        const std::vector<std::string> dir = std::move(pending.back());
        pending.pop_back();
        const fs::path dirPath = bundle / RelativePath::joined(dir);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dirPath, ec)) {
            std::vector<std::string> parts = dir;
            parts.push_back(e.path().filename().string());
            const std::string rel = RelativePath::joined(parts);
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) != 0) fail("cannot read " + rel);
            if (rel == CodeSignature::folder) {
                if (old == OldSignature::checked) checkSignatureFolder(e.path(), rel, st);
                continue;
            }
            if (++entries > CodeSignature::maxSealEntries) fail("the bundle holds too many entries");
            if (S_ISDIR(st.st_mode)) {
                seal.folders.push_back(rel);
                pending.push_back(std::move(parts));
            } else if (S_ISREG(st.st_mode)) {
                seal.files[rel] = {sha256Hex(e.path()), (st.st_mode & S_IXUSR) != 0};
            } else if (S_ISLNK(st.st_mode)) {
                seal.links[rel] = fs::read_symlink(e.path()).string();
                linkPaths.push_back(std::move(parts));
            } else {
                fail("not a file, folder or link: " + rel);
            }
        }
        if (ec) fail("cannot list " + dirPath.string());
    }
    if (!linkPaths.empty()) {
        FileDescriptor root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root) fail("cannot read " + bundle.string());
        ContainedPath::Budget budget;
        for (const auto& link : linkPaths) {
            if (ContainedPath::resolve(root.get(), link, budget)) continue;
            if (budget.exhausted) fail("the bundle's links take too much work to follow");
            const std::string rel = RelativePath::joined(link);
            fail("invalid destination for symbolic link in bundle: " + rel + " -> " + seal.links[rel]);
        }
    }
    std::sort(seal.folders.begin(), seal.folders.end());
    seal.executable = AppBundle::executable(bundle).lexically_relative(bundle).generic_string();
    return seal;
}

// The first way `actual` differs from `sealed`, as a line for the user.
template <class Map>
std::optional<std::string> differenceIn(const Map& sealed, const Map& actual, const std::string& noun) {
    for (const auto& [path, value] : actual) {
        const auto there = sealed.find(path);
        if (there == sealed.end()) return noun + " added: " + path;
        if (there->second != value) return noun + " modified: " + path;
    }
    for (const auto& entry : sealed)
        if (!actual.count(entry.first)) return noun + " missing: " + entry.first;
    return std::nullopt;
}

std::string difference(const Seal& sealed, const Seal& actual) {
    if (auto d = differenceIn(sealed.files, actual.files, "file")) return *d;
    if (auto d = differenceIn(sealed.links, actual.links, "symbolic link")) return *d;
    return "a sealed resource is missing or invalid";
}

struct Signature {
    Cms cms;
    Certs certs;
    std::size_t bytes = 0;
};

Signature readSignature(const fs::path& bundle) {
    const std::string bytes = readSignatureFile(bundle, signatureName, maxSignatureBytes);
    Bio in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    Cms cms(d2i_CMS_bio(in.get(), nullptr));
    if (!cms) fail("the signature is not readable");
    Certs certs(CMS_get1_certs(cms.get()));
    return {std::move(cms), std::move(certs), bytes.size()};
}

// The certificate of one signer among the signature's certificates.
X509* certificateOf(CMS_SignerInfo* info, STACK_OF(X509) * certs) {
    for (int i = 0; certs && i < sk_X509_num(certs); ++i)
        if (CMS_SignerInfo_cert_cmp(info, sk_X509_value(certs, i)) == 0) return sk_X509_value(certs, i);
    fail("the signature does not carry its signer's certificate");
}

// The one signer's certificate.
X509* signerOf(const Signature& signature) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(signature.cms.get());
    if (!infos || sk_CMS_SignerInfo_num(infos) != 1) fail("the signature has no single signer");
    return certificateOf(sk_CMS_SignerInfo_value(infos, 0), signature.certs.get());
}

Certs readCertificates(const fs::path& file) {
    Certs certs(sk_X509_new_null());
    if (file.empty()) return certs;
    const std::string text = readNamedFile(file);
    Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) sk_X509_push(certs.get(), cert);
    ERR_clear_error();
    return certs;
}

// Every signer must chain to one of the roots in `rootsFile`, by way of the
// certificates the signature carries.
void checkTrust(const Signature& signature, const fs::path& rootsFile) {
    CHandle<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    Certs roots = readCertificates(rootsFile);
    if (sk_X509_num(roots.get()) == 0) fail("no trusted root");
    for (int i = 0; i < sk_X509_num(roots.get()); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(roots.get(), i));
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(signature.cms.get());
    if (!infos || sk_CMS_SignerInfo_num(infos) < 1) fail("the signature has no signer");
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        X509* signer = certificateOf(sk_CMS_SignerInfo_value(infos, i), signature.certs.get());
        CHandle<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
        X509_STORE_CTX_init(ctx.get(), store.get(), signer, signature.certs.get());
        if (X509_verify_cert(ctx.get()) != 1) {
            const int err = X509_STORE_CTX_get_error(ctx.get());
            ERR_clear_error();
            fail(std::string("the signer is not trusted: ") + X509_verify_cert_error_string(err));
        }
    }
}

// The signed list's bytes, once the signature is found to cover them.
std::string signedSealBytes(const fs::path& bundle, const Signature& signature) {
    const std::string bytes = readSignatureFile(bundle, resourcesName, CodeSignature::maxSealBytes);
    Bio content(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (CMS_verify(signature.cms.get(), nullptr, nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        ERR_clear_error();
        fail("the signature does not match the sealed resources");
    }
    return bytes;
}

Seal parsedSeal(const std::string& bytes) {
    auto seal = parseSeal(bytes);
    if (!seal) fail("the sealed resources are not readable");
    return std::move(*seal);
}

// The text of a name entry, as UTF-8 of its exact length.
std::optional<std::string> entryText(X509_NAME_ENTRY* entry) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (n < 0) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return text;
}

std::string commonName(X509_NAME* name) {
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0) return "?";
    return entryText(X509_NAME_get_entry(name, at)).value_or("?");
}

// The team: the subject's one organisational unit, printable ASCII only.
std::optional<std::string> teamOf(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, at) >= 0) return std::nullopt;
    auto team = entryText(X509_NAME_get_entry(subject, at));
    if (!team || team->empty() ||
        !std::all_of(team->begin(), team->end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
        return std::nullopt;
    return team;
}

// The folder `name` in the folder `parent`, opened without following a
// link at its name; `rel` names it in failures. Nothing when it is missing.
std::optional<FileDescriptor> folderIn(int parent, const char* name, const std::string& rel) {
    FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    if (errno == ENOENT) return std::nullopt;
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        fail(nounOf(st.st_mode) + " in place of a folder: " + rel);
    fail("cannot open " + rel + ": " + std::strerror(errno));
}

// The folder `name` in `parent`, made when missing, opened as folderIn does.
FileDescriptor madeFolderIn(int parent, const char* name, const std::string& rel) {
    if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) fail("cannot make " + rel + ": " + std::strerror(errno));
    if (auto fd = folderIn(parent, name, rel)) return std::move(*fd);
    fail("cannot make " + rel);
}

// The entries of an earlier signature's folder in the bundle's Contents
// (open as `contents`), read without following a link; nothing when there is
// no such folder (nothing there, or a file or link in its place). A folder
// inside it is no signature of ours: refused here, before anything goes.
std::optional<std::pair<FileDescriptor, std::vector<std::string>>> oldSignatureFolder(int contents) {
    const char* const name = signatureFolderName;
    const std::string rel = CodeSignature::folder;
    struct stat st {};
    if (::fstatat(contents, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot read " + rel + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    auto folder = folderIn(contents, name, rel);
    if (!folder) return std::nullopt;
    std::vector<std::string> entries;
    {
        const int copy = ::dup(folder->get());
        DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (!listing) {
            if (copy >= 0) ::close(copy);
            fail("cannot list " + rel);
        }
        while (const dirent* e = ::readdir(listing)) {
            const std::string entry = e->d_name;
            if (entry != "." && entry != "..") entries.push_back(entry);
        }
        ::closedir(listing);
    }
    for (const auto& entry : entries) {
        struct stat es {};
        if (::fstatat(folder->get(), entry.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0)
            fail("cannot read " + rel + "/" + entry);
        if (S_ISDIR(es.st_mode)) fail("folder in the signature's folder: " + rel + "/" + entry);
    }
    return std::make_pair(std::move(*folder), std::move(entries));
}

// Removes an earlier signature from the bundle's Contents (open as
// `contents`), never by way of a link: a link or file in its place goes
// itself, and of a folder (as oldSignatureFolder found it) its files and
// links, then the folder.
void removeOldSignature(int contents) {
    const char* const name = signatureFolderName;
    const std::string rel = CodeSignature::folder;
    if (const auto old = oldSignatureFolder(contents)) {
        for (const auto& entry : old->second)
            if (::unlinkat(old->first.get(), entry.c_str(), 0) != 0)
                fail("cannot remove " + rel + "/" + entry + ": " + std::strerror(errno));
        if (::unlinkat(contents, name, AT_REMOVEDIR) != 0) fail("cannot remove " + rel + ": " + std::strerror(errno));
    } else if (::unlinkat(contents, name, 0) != 0 && errno != ENOENT) {
        fail("cannot remove " + rel + ": " + std::strerror(errno));
    }
}

// Writes a new file `name` into the folder `folder`, never by way of a link.
void writeNewFile(int folder, const char* name, const char* bytes, std::size_t size, const std::string& rel) {
    FileDescriptor fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) fail("cannot write " + rel + ": " + std::strerror(errno));
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::write(fd.get(), bytes + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write " + rel + ": " + std::strerror(errno));
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

void CodeSignature::sign(const fs::path& bundle, const fs::path& certificate, const fs::path& key,
                         const fs::path& chain) {
    Certs leaf = readCertificates(certificate);
    if (sk_X509_num(leaf.get()) < 1) fail("no certificate in " + certificate.string());
    const std::string keyText = readNamedFile(key);
    Bio keyIn(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    Key privateKey(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    if (!privateKey) fail("no private key in " + key.string());
    Certs intermediates = readCertificates(chain);

    // The signature goes into Contents, reached without following a link
    // (as verify() reads it). Everything that can refuse the bundle comes
    // before anything is removed: its own folder or Contents a link, a
    // folder in the old signature's folder, what the list refuses, a key
    // that does not fit. A refused bundle keeps its old signature whole.
    FileDescriptor top(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) fail("not a bundle: " + bundle.string());
    std::optional<FileDescriptor> contents = folderIn(top.get(), "Contents", "Contents");
    if (contents) oldSignatureFolder(contents->get());
    const std::string manifest = sealText(manifestOf(bundle, OldSignature::replaced));
    if (manifest.size() > maxSealBytes) fail("the bundle's list is too large to sign");
    Bio content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
    Cms cms(CMS_sign(sk_X509_value(leaf.get(), 0), privateKey.get(), intermediates.get(), content.get(),
                     CMS_BINARY | CMS_DETACHED));
    if (!cms) fail("cannot sign: the key does not fit the certificate");
    Bio out(BIO_new(BIO_s_mem()));
    if (i2d_CMS_bio(out.get(), cms.get()) != 1) fail("cannot encode the signature");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);

    if (contents)
        removeOldSignature(contents->get());
    else
        contents = madeFolderIn(top.get(), "Contents", "Contents");
    const FileDescriptor signatureFolder = madeFolderIn(contents->get(), signatureFolderName, folder);
    writeNewFile(signatureFolder.get(), resourcesName, manifest.data(), manifest.size(),
                 std::string(folder) + "/" + resourcesName);
    writeNewFile(signatureFolder.get(), signatureName, data, static_cast<std::size_t>(size),
                 std::string(folder) + "/" + signatureName);
}

namespace {

// verify(); the signature it found to hold.
Signature verified(const fs::path& bundle, const CodeSignature::Requirements& requirements) {
    Signature signature = readSignature(bundle);
    // Who signed comes first: nothing the signature covers is read for a
    // signer nobody trusts.
    if (!requirements.trustedRoots.empty()) checkTrust(signature, requirements.trustedRoots);
    const std::string bytes = signedSealBytes(bundle, signature);
    if (requirements.sealDigest) {
        std::string wanted = *requirements.sealDigest;
        std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
        if (sha256Hex(bytes) != wanted) fail("the sealed resources are not the ones required");
    }
    const Seal sealed = parsedSeal(bytes);
    const Seal actual = manifestOf(bundle);
    if (sealed != actual) fail(difference(sealed, actual));
    return signature;
}

}  // namespace

void CodeSignature::verify(const fs::path& bundle, const Requirements& requirements) { verified(bundle, requirements); }

CodeSignature::Description CodeSignature::describe(const fs::path& bundle) {
    const Signature signature = readSignature(bundle);
    X509* cert = signerOf(signature);
    Description d;
    d.executable = AppBundle::executable(bundle);
    d.signatureBytes = signature.bytes;
    d.teamIdentifier = teamOf(cert);
    // Up the chain through the certificates the signature carries, then the
    // issuer it names last.
    for (int depth = 0; cert && depth < 8; ++depth) {
        d.authorities.push_back(commonName(X509_get_subject_name(cert)));
        if (X509_check_issued(cert, cert) == X509_V_OK) {
            cert = nullptr;
            break;
        }
        X509* issuer = nullptr;
        for (int i = 0; i < sk_X509_num(signature.certs.get()); ++i)
            if (X509_check_issued(sk_X509_value(signature.certs.get(), i), cert) == X509_V_OK)
                issuer = sk_X509_value(signature.certs.get(), i);
        if (!issuer) break;
        cert = issuer;
    }
    if (cert) d.authorities.push_back(commonName(X509_get_issuer_name(cert)));
    const std::string bytes = signedSealBytes(bundle, signature);
    d.sealDigest = sha256Hex(bytes);
    d.sealedFiles = parsedSeal(bytes).files.size();
    return d;
}

void CodeSignature::assess(const fs::path& bundle, const fs::path& trustedRoots) {
    if (trustedRoots.empty()) fail("no trusted root");
    Requirements requirements;
    requirements.trustedRoots = trustedRoots;
    const Signature signature = verified(bundle, requirements);
    X509* signer = signerOf(signature);
    if (!(X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
        fail("the signer's certificate is not for code signing");
}

std::string CodeSignature::shown(std::string_view text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += "\\x";
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace kavri
