/*
 * Rewrites a configuration object in place before the engine reads it, so that it cannot touch
 * files, programs, listeners or downloads beyond the engine's own run, and records each change in
 * a capped Notes list. apply first respells every object's keys as the engine's case folding reads
 * them, so the lower-case lookups that follow see fields however they were written. It then makes
 * the fixed removals section by section, prunes rule sets together with the rules that name them,
 * and finally walks every object to drop the fields in droppedFields and clip path fields to the
 * folders. staysInside decides containment by opening each folder and resolving the remaining path
 * parts through ContainedPath.
 */
#include "platform/engine/engine_config_filter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "platform/engine/engine_error.h"
#include "platform/runtime/contained_path.h"
#include "platform/runtime/log_excerpt.h"
#include "platform/runtime/random_secret.h"

namespace kavri {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Values quoted in notes are cut by LogExcerpt before they reach the log.
std::string inQuotes(std::string_view text) { return "\"" + LogExcerpt::of(text) + "\""; }
std::string valueInQuotes(const json& value) { return "\"" + LogExcerpt::of(value) + "\""; }

// Fields that hold a file or folder path wherever they stand: TLS and ECH
// certificates and keys, the trusted certificates, SSH's key, the socket of
// Android's protector, the folders of tor, ACME and tailscale, the files of
// the services, hysteria2's masquerade folder.
const std::set<std::string, std::less<>>& pathFields() {
    // apply's last walk checks these names on every object, so a field with one of these names is
    // clipped to the folders at whatever depth it is nested.
    static const std::set<std::string, std::less<>> fields{
        "cache_path",  "certificate_directory_path", "certificate_path", "config_path", "data_directory",
        "directory",   "key_path",                   "mesh_psk_file",    "private_key_path", "protect_path",
        "state_directory"};
    return fields;
}

// Fields dropped wherever they stand, with why.
const std::map<std::string, std::string, std::less<>>& droppedFields() {
    // apply's last walk also applies these to every object. The reason text is appended to the
    // note.
    static const std::map<std::string, std::string, std::less<>> fields{
        {"executable_path", "the engine runs no program"},
        {"set_system_proxy", "the engine changes no system setting"},
        {"acme", "no certificates are fetched and no challenge is answered"},
        {"masquerade", "no inbound serves files or fetches pages"},
    };
    return fields;
}

// The name the engine reads a field name as (its decoder folds case as Go
// does: ASCII letters, "ſ" as "s", the Kelvin sign as "k"); nothing for a
// name holding any other character, which is none of its fields.
std::optional<std::string> engineSpelling(std::string_view key) {
    // Example: "Output" becomes "output", and a key starting with the long s followed by "ecret"
    // becomes "secret". "out-put" gives nothing, because '-' is not handled.
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size();) {
        const char c = key[i];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            out += c;
            ++i;
        } else if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
            ++i;
        } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
            out += 's';
            i += 2;
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
            out += 'k';
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Whether the engine reads `key` as another name: one of its characters is
// folded, and none is outside what its names are made of. Builds nothing.
bool readAsAnother(std::string_view key) {
    // A cheap check that returns early: any other ASCII byte rules the key out at once. The bytes
    // 0xC5 and 0xE2 only hint at folding, and engineSpelling confirms the whole sequence. Other
    // non-ASCII bytes are passed over here and rejected there.
    bool folded = false;
    for (const char c : key) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') continue;
        if ((c >= 'A' && c <= 'Z') || c == '\xC5' || c == '\xE2') {
            folded = true;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) return false;
    }
    return folded && engineSpelling(key).has_value();
}

// Writes every name of `object` as the engine reads it. Where two names read
// alike, the one already so written wins, else the last.
void respell(json& object, EngineConfigFilter::Notes& notes) {
    // Most objects have no key to respell, and this scan spares them a rebuild.
    bool needed = false;
    for (const auto& item : object.items())
        if (readAsAnother(item.key())) {
            needed = true;
            break;
        }
    if (!needed) return;
    // Keys that already read as themselves, or that the engine cannot read, go into rebuilt first,
    // so an existing lower-case field beats a respelled one. Example: {"output":1,"Output":2}
    // keeps 1 and notes "Output" as left out. {"OUTPUT":1,"Output":2} keeps 2, because the later
    // key in the object's order overwrites the earlier one.
    json rebuilt = json::object();
    std::vector<std::pair<std::string, std::string>> others;  // (as written, as read)
    for (auto& [key, value] : object.items()) {
        const auto spelled = engineSpelling(key);
        if (!spelled || *spelled == key) rebuilt[key] = std::move(value);
        else others.emplace_back(key, *spelled);
    }
    std::set<std::string> respelled;
    for (const auto& [written, read] : others) {
        // The respelled set tells a field written that way from one that an earlier respelling
        // placed there; only the latter may be overwritten.
        if (rebuilt.contains(read) && !respelled.contains(read)) {
            notes.add("[engine] the field " + inQuotes(written) + " repeats " + inQuotes(read) + ": left out");
            continue;
        }
        notes.add("[engine] the field " + inQuotes(written) + " is written as the engine reads it, " + inQuotes(read));
        rebuilt[read] = std::move(object[written]);
        respelled.insert(read);
    }
    object = std::move(rebuilt);
}

// Calls `visit` on every object of the tree, parents before children, with
// a stack of its own.
template <typename Visit>
void eachObject(json& root, Visit&& visit) {
    // Children are collected after visit runs, so a field that visit respells or drops changes
    // what is walked below it. Popping from the back makes the walk depth-first.
    std::vector<json*> pending{&root};
    while (!pending.empty()) {
        json* node = pending.back();
        pending.pop_back();
        if (node->is_object()) {
            visit(*node);
            for (auto& child : *node)
                if (child.is_structured()) pending.push_back(&child);
        } else if (node->is_array()) {
            for (auto& child : *node)
                if (child.is_structured()) pending.push_back(&child);
        }
    }
}

// Gives a pointer only when `object` is an object holding `key` with a value of the kind `is`
// tests; otherwise it gives nullptr.
json* member(json& object, const char* key, bool (json::*is)() const noexcept) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && ((*it).*is)() ? &*it : nullptr;
}
json* objectAt(json& object, const char* key) { return member(object, key, &json::is_object); }
json* arrayAt(json& object, const char* key) { return member(object, key, &json::is_array); }

std::string textAt(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A note is added only when the key was present and is actually erased.
void drop(json& object, const char* key, const std::string& note, EngineConfigFilter::Notes& notes) {
    if (object.erase(key) > 0) notes.add(note);
}

// A path-valued field (a text or a list of texts): every path that leads out
// of the folders is dropped, the field with it when none is left.
void keepPathsInside(json& object, const std::string& key, const std::vector<fs::path>& folders,
                     EngineConfigFilter::Notes& notes) {
    // Values that are not strings are left in place. In an array, the kept elements stay in their
    // order, and the field is erased only when elements were there and all of them went, so a
    // given empty array stays. Example: ["certs/a.pem", "/etc/x"] with the folder /srv/e keeps
    // ["certs/a.pem"] if that path resolves inside.
    const auto it = object.find(key);
    if (it == object.end()) return;
    const auto outside = [&](const json& value) {
        if (!value.is_string() || EngineConfigFilter::staysInside(value.get<std::string>(), folders)) return false;
        notes.add("[engine] " + inQuotes(key) + " " + inQuotes(value.get<std::string>()) +
                  " leads out of the engine's folders: dropped");
        return true;
    };
    if (it->is_array()) {
        json kept = json::array();
        for (auto& value : *it)
            if (!outside(value)) kept.push_back(std::move(value));
        if (kept.empty() && !it->empty()) object.erase(it);
        else *it = std::move(kept);
    } else if (outside(*it)) {
        object.erase(it);
    }
}

// The rule-set tags a rule names: its "rule_set" text or list of texts.
bool namesAny(const json& rule, const std::set<std::string>& tags) {
    // Looks only at this rule's own "rule_set", which may be a string or a list.
    const auto sets = rule.find("rule_set");
    if (sets == rule.end()) return false;
    if (sets->is_string()) return tags.contains(sets->get<std::string>());
    if (!sets->is_array()) return false;
    for (const auto& name : *sets)
        if (name.is_string() && tags.contains(name.get<std::string>())) return true;
    return false;
}

// Whether a rule or any rule nested in it (a logical rule's "rules") names
// one of `tags`; a stack of its own.
bool namesAnyWithin(const json& rule, const std::set<std::string>& tags) {
    // A logical rule's nested "rules" are pushed too, so a tag at any depth is found without
    // recursion.
    std::vector<const json*> pending{&rule};
    while (!pending.empty()) {
        const json* r = pending.back();
        pending.pop_back();
        if (!r->is_object()) continue;
        if (namesAny(*r, tags)) return true;
        if (const auto nested = r->find("rules"); nested != r->end() && nested->is_array())
            for (const auto& n : *nested) pending.push_back(&n);
    }
    return false;
}

// A rules list without the rule sets in `gone`: a plain rule loses those
// names and goes when none is left; a logical rule that names one goes
// whole.
void pruneRules(json* rules, const std::set<std::string>& gone) {
    // Example with gone {"a"}: rule_set ["a","b"] keeps ["b"], while rule_set "a" as a single
    // string leaves nothing, so that rule goes.
    if (!rules) return;
    json kept = json::array();
    for (auto& rule : *rules) {
        if (!rule.is_object() || !namesAnyWithin(rule, gone)) {
            kept.push_back(std::move(rule));
            continue;
        }
        // A logical rule that names one within goes whole.
        if (!namesAny(rule, gone)) continue;
        json& sets = rule["rule_set"];
        json left = json::array();
        if (sets.is_array())
            for (auto& name : sets)
                if (!(name.is_string() && gone.contains(name.get<std::string>()))) left.push_back(std::move(name));
        if (left.empty()) continue;
        sets = std::move(left);
        kept.push_back(std::move(rule));
    }
    *rules = std::move(kept);
}

// The engine fetches no rule set, and reads local ones only inside the
// folders: the others go, with the rules that name only them.
void keepRuleSetsLocal(json& config, const std::vector<fs::path>& folders, EngineConfigFilter::Notes& notes) {
    json* route = objectAt(config, "route");
    json* ruleSets = route ? arrayAt(*route, "rule_set") : nullptr;
    if (!ruleSets) return;
    std::set<std::string> gone;
    json kept = json::array();
    for (auto& entry : *ruleSets) {
        // Entries that are not objects, or that have another type, are kept. A dropped set adds
        // its tag to gone, and an empty tag if it has none.
        const std::string type = entry.is_object() ? textAt(entry, "type") : std::string();
        const std::string tag = entry.is_object() ? textAt(entry, "tag") : std::string();
        if (type == "remote") {
            notes.add("[engine] the rule set " + inQuotes(tag) +
                      " would be fetched by the engine outside the tunnel: left out, with the rules that name only it");
        } else if (type == "local" && entry.contains("path") && entry["path"].is_string() &&
                   !EngineConfigFilter::staysInside(entry["path"].get<std::string>(), folders)) {
            notes.add("[engine] the rule set " + inQuotes(tag) + " reads " + inQuotes(entry["path"].get<std::string>()) +
                      ", outside the engine's folders: left out, with the rules that name only it");
        } else {
            kept.push_back(std::move(entry));
            continue;
        }
        gone.insert(tag);
    }
    *ruleSets = std::move(kept);
    // Rules are pruned only when some set actually went, in both the route and the DNS rules.
    if (gone.empty()) return;
    pruneRules(arrayAt(*route, "rules"), gone);
    if (json* dns = objectAt(config, "dns")) pruneRules(arrayAt(*dns, "rules"), gone);
}

void guardController(json& experimental, EngineConfigFilter::Notes& notes) {
    json* clash = objectAt(experimental, "clash_api");
    if (!clash) return;
    drop(*clash, "external_ui", "[engine] the controller serves no web interface: \"external_ui\" dropped", notes);
    drop(*clash, "external_ui_download_url",
         "[engine] the engine downloads no web interface: \"external_ui_download_url\" dropped", notes);
    drop(*clash, "external_ui_download_detour", "[engine] \"external_ui_download_detour\" dropped with its download",
         notes);
    drop(*clash, "cache_file", "[engine] the controller's own \"cache_file\" dropped: the engine's cache file is kept",
         notes);
    drop(*clash, "access_control_allow_private_network",
         "[engine] the controller answers no web page: \"access_control_allow_private_network\" dropped", notes);
    // Without allowed origins the engine allows every page.
    const json noPage = json::array({EngineConfigFilter::noWebPage});
    if (const auto origins = clash->find("access_control_allow_origin");
        origins != clash->end() && *origins != noPage)
        notes.add("[engine] the controller answers no web page: \"access_control_allow_origin\" " +
                  valueInQuotes(*origins) + " dropped");
    (*clash)["access_control_allow_origin"] = noPage;

    const auto secret = clash->find("secret");
    // A missing, non-string or empty secret is replaced. A failure of RandomSecret becomes the
    // EngineError that apply documents.
    if (secret == clash->end() || !secret->is_string() || secret->get_ref<const std::string&>().empty()) {
        try {
            (*clash)["secret"] = RandomSecret::make();
        } catch (const std::runtime_error& e) {
            throw EngineError(std::string("the controller's secret cannot be made: ") + e.what());
        }
        notes.add("[engine] the controller has no secret: one made for this run is used");
    }
}

}  // namespace

// With the cap of 64, seventy changes give 64 lines, and take adds one more line counting the
// other 6.
void EngineConfigFilter::Notes::add(std::string line) {
    if (lines_.size() < shown) lines_.push_back(std::move(line));
    else ++more_;
}

// Clears both the lines and the count, so the same Notes can collect again.
std::vector<std::string> EngineConfigFilter::Notes::take() {
    auto out = std::move(lines_);
    if (more_ > 0) out.push_back("[engine] … and " + std::to_string(more_) + " more changes of the configuration");
    lines_.clear();
    more_ = 0;
    return out;
}

bool EngineConfigFilter::staysInside(const std::string& path, const std::vector<fs::path>& folders) {
    if (path.find_first_of(std::string_view("$\0", 2)) != std::string::npos) return false;
    // A relative path needs a non-empty first folder to be taken from, so without one it never
    // stays inside.
    if (folders.empty() || (folders.front().empty() && (path.empty() || path.front() != '/'))) return false;
    // Empty parts are dropped, so "a//b/" splits to ["a","b"]. Parts such as "." and ".." are kept
    // for ContainedPath::resolve to judge along with links.
    const auto split = [](std::string_view text) {
        std::vector<std::string> parts;
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t slash = std::min(text.find('/', start), text.size());
            if (slash > start) parts.emplace_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        return parts;
    };
    // Example: "certs/a.pem" with the first folder /srv/e becomes "/srv/e/certs/a.pem", which
    // splits into [srv, e, certs, a.pem].
    const std::string whole =
        !path.empty() && path.front() == '/' ? path : fs::absolute(folders.front()).string() + "/" + path;
    const auto parts = split(whole);
    for (const auto& folder : folders) {
        if (folder.empty()) continue;
        const fs::path root = fs::absolute(folder).lexically_normal();
        const auto rootParts = split(root.string());
        // A textual prefix check on whole parts comes first, before any file is opened. Only the
        // parts below the folder are then resolved.
        if (parts.size() < rootParts.size() || !std::equal(rootParts.begin(), rootParts.end(), parts.begin())) continue;
        // O_PATH opens the folder for lookups only. A folder that cannot be opened, for example
        // one that is missing, is skipped.
        const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        const auto reached = ContainedPath::resolve(
            fd, std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(rootParts.size()), parts.end()));
        ::close(fd);
        if (reached) return true;
    }
    return false;
}

// A config that is not an object is left as it is. Respelling has to run first, because every
// lookup below uses the lower-case names.
void EngineConfigFilter::apply(json& config, const std::vector<fs::path>& folders, Notes& notes) {
    if (!config.is_object()) return;
    eachObject(config, [&](json& object) { respell(object, notes); });

    if (json* log = objectAt(config, "log"))
        if (log->contains("output"))
            drop(*log, "output",
                 "[engine] the engine's log goes to durnel, not to " + valueInQuotes((*log)["output"]), notes);
    if (json* ntp = objectAt(config, "ntp"))
        drop(*ntp, "write_to_system", "[engine] ntp does not set the system clock: \"write_to_system\" dropped", notes);
    if (const auto services = config.find("services"); services != config.end()) {
        notes.add("[engine] the engine runs no services: \"services\" dropped");
        config.erase(services);
    }
    if (json* endpoints = arrayAt(config, "endpoints"))
        for (auto& endpoint : *endpoints)
            if (endpoint.is_object())
                drop(endpoint, "listen_port",
                     "[engine] the endpoint " + inQuotes(textAt(endpoint, "tag")) + " listens on no port of its own",
                     notes);
    // Only the type and tag survive; every other field of the tor outbound is discarded.
    if (json* outbounds = arrayAt(config, "outbounds"))
        for (auto& outbound : *outbounds)
            if (outbound.is_object() && textAt(outbound, "type") == "tor") {
                const std::string tag = textAt(outbound, "tag");
                notes.add("[engine] the tor outbound " + inQuotes(tag) + " runs a program: it blocks instead");
                outbound = json{{"type", "block"}, {"tag", tag}};
            }
    if (json* experimental = objectAt(config, "experimental")) {
        drop(*experimental, "debug", "[engine] no debug listener: \"experimental\".\"debug\" dropped", notes);
        drop(*experimental, "v2ray_api", "[engine] no v2ray API listener: \"experimental\".\"v2ray_api\" dropped",
             notes);
        guardController(*experimental, notes);
        if (json* cache = objectAt(*experimental, "cache_file")) keepPathsInside(*cache, "path", folders, notes);
    }
    if (json* route = objectAt(config, "route")) {
        drop(*route, "geoip", "[engine] the engine downloads no GeoIP database: \"route\".\"geoip\" dropped", notes);
        drop(*route, "geosite", "[engine] the engine downloads no geosite database: \"route\".\"geosite\" dropped",
             notes);
    }
    // Runs after the section removals and before the last walk. A local set whose path leads
    // outside goes, as a remote one does.
    keepRuleSetsLocal(config, folders, notes);
    if (json* dns = objectAt(config, "dns"))
        if (json* servers = arrayAt(*dns, "servers"))
            for (auto& server : *servers)
                if (server.is_object() && textAt(server, "type") == "hosts")
                    keepPathsInside(server, "path", folders, notes);

    // This last walk also revisits objects handled above, so droppedFields and pathFields apply at
    // any depth, including inside outbounds and inbounds.
    eachObject(config, [&](json& object) {
        for (const auto& [field, why] : droppedFields())
            if (object.contains(field)) drop(object, field.c_str(), "[engine] " + inQuotes(field) + " dropped: " + why, notes);
        for (const auto& field : pathFields()) keepPathsInside(object, field, folders, notes);
    });
}

}  // namespace kavri
