/*
 * Holds the process-wide deployment. builtIn() fills in the production values, and fromJson() lays
 * a JSON object's keys over them. fromFile() feeds fromJson() from a private file, and toJson()
 * writes every field back out. current() picks the deployment in force on its first call, under
 * one mutex: the file named by KAVRI_DEPLOYMENT, else the built-in one. It keeps that choice and
 * hands out copies of it. install() replaces the kept one under the same mutex, whether current()
 * has already run or not.
 */
#include "core/deployment.h"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/runtime/log.h"
#include "platform/userdata/private_file.h"

namespace kavri {
namespace {

// A function-local static, so the mutex exists on first use whatever order statics in other files
// are set up in.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

// Empty until current() or install() first fills it; read and written only while lock() is held.
std::optional<Deployment>& installed() {
    static std::optional<Deployment> d;
    return d;
}

template <class T>
void take(const nlohmann::json& j, const char* key, T& field) {
    // An absent or null key leaves the field as it was. A value of the wrong type makes get<T>()
    // throw a json exception, which fromJson() catches to refuse the whole text.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) field = it->get<T>();
}

}  // namespace

Deployment Deployment::builtIn() {
    Deployment d;
    d.hosts = {
        {"cdn.kavri-app.com", {}},
        {"api.kavri-app.com:2053", {}},
        {"cp.kavri.net", {"185.199.110.17"}},
        {"cp.kavri-edge.org", {"185.199.111.23"}},
    };
    d.apiBaseURL = "https://api.kavri-app.com:2053";
    // Public half of the production sealing key; the private half lives only
    // on the control-plane servers.
    d.serverPublicKey = "mTg0Cq0dGqyY1GIGYFbVtXRL4OWlbU3Ya+WS6uLvb2k=";
    d.teamIdentifier = "KV7TEAM0ID";
    d.supportURL = "https://t.me/kavri_support";
    d.botURL = "https://t.me/kavri_bot";
    d.testflightURL = "https://testflight.apple.com/join/kavriBeta";
    d.otherDevicesURL = "https://kvr.link/";
    d.privacyURL = "https://kavri-app.com/privacy";
    d.termsURL = "https://kavri-app.com/terms";
    d.webBotURL = "https://web.kavri-app.com/";
    d.updateManifestURL = "https://dl.kavri-app.com/dl/latest.json";
    return d;
}

std::optional<Deployment> Deployment::fromJson(std::string_view text) {
    // Parsed without exceptions: text that is not JSON gives a discarded value, which is no
    // object, so nothing comes back.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    Deployment d = builtIn();
    try {
        // An array under "hosts" replaces the whole built-in list, so an empty array leaves no
        // hosts. Any other type under "hosts" is ignored.
        if (auto it = j.find("hosts"); it != j.end() && it->is_array()) {
            d.hosts.clear();
            for (const auto& h : *it) {
                Host host;
                // An entry is a bare string (a host with no pinned IPs) or an object. at() throws
                // when "host" is missing, which refuses the text.
                if (h.is_string()) {
                    host.host = h.get<std::string>();
                } else {
                    host.host = h.at("host").get<std::string>();
                    take(h, "pinned_ips", host.pinnedIPs);
                }
                d.hosts.push_back(std::move(host));
            }
        }
        take(j, "api_base_url", d.apiBaseURL);
        take(j, "server_public_key", d.serverPublicKey);
        take(j, "team_identifier", d.teamIdentifier);
        take(j, "support_url", d.supportURL);
        take(j, "bot_url", d.botURL);
        take(j, "testflight_url", d.testflightURL);
        take(j, "other_devices_url", d.otherDevicesURL);
        take(j, "privacy_url", d.privacyURL);
        take(j, "terms_url", d.termsURL);
        take(j, "web_bot_url", d.webBotURL);
        take(j, "ca_bundle", d.caBundle);
        take(j, "code_signing_roots", d.codeSigningRoots);
        take(j, "update_manifest_url", d.updateManifestURL);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return d;
}

std::string Deployment::toJson() const {
    // ordered_json keeps the keys in the order written here. Every field is written, empty ones
    // too, and each host as an object, so fromJson() reads the result back to equal values.
    nlohmann::ordered_json j;
    j["hosts"] = nlohmann::ordered_json::array();
    for (const auto& h : hosts) j["hosts"].push_back({{"host", h.host}, {"pinned_ips", h.pinnedIPs}});
    j["api_base_url"] = apiBaseURL;
    j["server_public_key"] = serverPublicKey;
    j["team_identifier"] = teamIdentifier;
    j["support_url"] = supportURL;
    j["bot_url"] = botURL;
    j["testflight_url"] = testflightURL;
    j["other_devices_url"] = otherDevicesURL;
    j["privacy_url"] = privacyURL;
    j["terms_url"] = termsURL;
    j["web_bot_url"] = webBotURL;
    j["ca_bundle"] = caBundle;
    j["code_signing_roots"] = codeSigningRoots;
    j["update_manifest_url"] = updateManifestURL;
    return j.dump(2);
}

std::optional<Deployment> Deployment::fromFile(const std::filesystem::path& file) {
    int error = 0;
    // The error code is not used: an unreadable file or one over maxFileBytes simply gives
    // nothing.
    const auto text = PrivateFile::read(file, error, maxFileBytes);
    if (!text) return std::nullopt;
    return fromJson(*text);
}

Deployment Deployment::current() {
    std::lock_guard guard(lock());
    if (!installed()) {
        Deployment d = builtIn();
        // An unset or empty variable keeps the built-in values. A file that cannot be read or
        // parsed also keeps them and logs its path. The variable is read only once, since the
        // result stays installed.
        if (const char* path = std::getenv("KAVRI_DEPLOYMENT"); path && *path) {
            if (auto parsed = fromFile(path))
                d = std::move(*parsed);
            else
                Log::line(std::string("[Kavri] !! KAVRI_DEPLOYMENT не читается: ") + path);
        }
        installed() = std::move(d);
    }
    // A copy, so a caller keeps a consistent snapshot even if install() runs later.
    return *installed();
}

void Deployment::install(Deployment deployment) {
    std::lock_guard guard(lock());
    // From here on, current() returns this deployment and never consults KAVRI_DEPLOYMENT.
    installed() = std::move(deployment);
}

}  // namespace kavri
