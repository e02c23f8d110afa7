/*
 * Reads the engine's JSON configuration into inbounds, outbounds, route rules and controller
 * settings, and checks it on the way, throwing EngineError with a message that places the fault by
 * entry number or tag. parse works in a fixed order: inbounds, then outbounds (with a "direct"
 * fallback when there are none), unique tags, group members and defaults, a cycle walk over
 * groups, and finally route rules and the controller. Each helper below reads a missing or null
 * key as absent and throws on a value of the wrong kind. outbound and route then answer lookups
 * against the parsed lists.
 */
#include "platform/engine/engine_config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/engine/engine_error.h"
#include "platform/runtime/log_excerpt.h"

namespace kavri {
namespace {

using nlohmann::json;

// A name from the configuration as an error quotes it (errors are logged).
std::string named(const std::string& name) { return "\"" + LogExcerpt::of(name) + "\""; }

// Returns an empty string for a missing or null key, so an absent key and an empty string read
// alike.
std::string text(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) throw EngineError(where + ": \"" + key + "\" must be a string");
    return it->get<std::string>();
}

// A missing or null key reads as 0, which parse treats as no port. 8080 passes, while 70000, -1 or
// 80.5 throw.
std::uint16_t port(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 0;
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 65535)
        throw EngineError(where + ": \"" + key + "\" must be a port number (0 to 65535)");
    return static_cast<std::uint16_t>(it->get<std::int64_t>());
}

// The pointer refers into parent and stays valid only while parent is unchanged. `where` is a
// prefix such as "route." that is placed right before the key.
const json* object(const json& parent, const char* key, const std::string& where) {
    const auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return nullptr;
    if (!it->is_object()) throw EngineError(where + "\"" + key + "\" must be an object");
    return &*it;
}

const json* array(const json& parent, const char* key, const std::string& where) {
    const auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return nullptr;
    if (!it->is_array()) throw EngineError(where + "\"" + key + "\" must be an array");
    return &*it;
}

// A single string and a list give the same result: "in1" and ["in1"] both become a one-element
// vector. An empty array gives an empty list.
std::vector<std::string> textList(const json& value, const std::string& where) {
    std::vector<std::string> out;
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        for (const auto& v : value) {
            if (!v.is_string()) throw EngineError(where + ": expected strings");
            out.push_back(v.get<std::string>());
        }
    } else {
        throw EngineError(where + ": expected a string or an array of strings");
    }
    return out;
}

}  // namespace

bool EngineConfig::Inbound::served() const { return type == "http" || type == "mixed"; }

// Only these two types are groups, so only they get members, a default and a test URL in parse.
bool EngineConfig::Outbound::isGroup() const { return type == "selector" || type == "urltest"; }

bool EngineConfig::Outbound::refuses() const { return type == "block" || type == "dns"; }

// Because parse turns a socks outbound with any version other than "5" into "socks4", such an
// outbound is not spoken and unspokenOutbounds lists it.
bool EngineConfig::Outbound::spoken() const {
    return isGroup() || refuses() || type == "direct" || type == "http" || type == "socks";
}

// Stops at the first fault it finds and returns no partial configuration.
EngineConfig EngineConfig::parse(const std::string& source) {
    json root;
    try {
        root = json::parse(source);
    } catch (const json::parse_error& e) {
        throw EngineError("the configuration is not valid JSON: " +
                          LogExcerpt::of(std::string_view(e.what()), LogExcerpt::errorBytes));
    }
    if (!root.is_object()) throw EngineError("the configuration is not a JSON object");

    EngineConfig c;
    if (const json* inbounds = array(root, "inbounds", "")) {
        for (std::size_t i = 0; i < inbounds->size(); ++i) {
            const json& in = (*inbounds)[i];
            // Messages count entries from 1, so the third inbound is "inbound #3".
            const std::string where = "inbound #" + std::to_string(i + 1);
            if (!in.is_object()) throw EngineError(where + " is not an object");
            Inbound b;
            b.tag = text(in, "tag", where);
            b.type = text(in, "type", where);
            b.listen = text(in, "listen", where);
            // When the inbound has a tag, the port error names it too, as in inbound #2 "web".
            b.port = port(in, "listen_port", where + (b.tag.empty() ? "" : " " + named(b.tag)));
            c.inbounds.push_back(std::move(b));
        }
    }

    if (const json* outbounds = array(root, "outbounds", "")) {
        for (std::size_t i = 0; i < outbounds->size(); ++i) {
            const json& out = (*outbounds)[i];
            std::string where = "outbound #" + std::to_string(i + 1);
            if (!out.is_object()) throw EngineError(where + " is not an object");
            Outbound o;
            o.tag = text(out, "tag", where);
            o.type = text(out, "type", where);
            // Once a tag is known, later messages name the outbound by that tag. A type error
            // thrown just above still uses the number.
            if (!o.tag.empty()) where = "outbound " + named(o.tag);
            if (o.type.empty()) throw EngineError(where + " has no type");
            // The index counts from 0 while messages count from 1, so the third untagged outbound
            // gets the tag "2". If an explicit "2" also exists, the duplicate check below reports
            // it.
            if (o.tag.empty()) o.tag = std::to_string(i);  // an untagged outbound goes by its index
            o.server = text(out, "server", where);
            o.serverPort = port(out, "server_port", where);
            if (o.isGroup()) {
                const auto it = out.find("outbounds");
                // This list is checked directly rather than through array(), so that a missing,
                // null or empty list is an error for a group.
                if (it == out.end() || !it->is_array() || it->empty())
                    throw EngineError(where + ": a group needs a non-empty \"outbounds\" list");
                o.members = textList(*it, where + " members");
                o.defaultMember = text(out, "default", where);
                o.testURL = text(out, "url", where);
            }
            if ((o.type == "http" || o.type == "socks") && (o.server.empty() || o.serverPort == 0))
                throw EngineError(where + ": \"server\" and \"server_port\" are required");
            // Any version other than the string "5" gives socks4, including the number 5 and null.
            // Having no version key at all keeps socks.
            if (o.type == "socks") {
                const auto v = out.find("version");
                if (v != out.end() && !(v->is_string() && v->get<std::string>() == "5")) o.type = "socks4";
            }
            c.outbounds.push_back(std::move(o));
        }
    }
    // After this step outbounds is never empty, and the last line of route depends on that.
    if (c.outbounds.empty()) {
        Outbound direct;
        direct.tag = direct.type = "direct";
        c.outbounds.push_back(direct);
    }

    // The set holds every tag and fails on the first repeat. It is reused below for members,
    // route.final and rule outbounds.
    std::set<std::string> tags;
    for (const auto& o : c.outbounds)
        if (!tags.insert(o.tag).second) throw EngineError("two outbounds are tagged " + named(o.tag));
    // Every member must already be a known tag before the cycle walk, because that walk follows
    // members through outbound(), which gives nullptr for unknown names.
    for (const auto& o : c.outbounds) {
        for (const auto& m : o.members)
            if (!tags.count(m))
                throw EngineError("group " + named(o.tag) + " names the unknown outbound " + named(m));
        if (!o.defaultMember.empty() &&
            std::find(o.members.begin(), o.members.end(), o.defaultMember) == o.members.end())
            throw EngineError("group " + named(o.tag) + ": default " + named(o.defaultMember) + " is not a member");
    }
    // Groups must not contain themselves, directly or through other groups:
    // a walk with a stack of its own, so that a long chain of groups is never
    // as deep a recursion.
    std::map<std::string, int> mark;  // 1: on the path, 2: done
    // A depth-first walk that marks tags 1 while they are on the path and 2 once they are done;
    // reaching a 1 again means a cycle. Example: A has members [B] and B has members [A]. A is
    // marked 1, then B is marked 1, then B's member A is already 1, so the walk throws "group B
    // contains itself through A".
    for (const auto& first : c.outbounds) {
        if (mark[first.tag] != 0) continue;
        mark[first.tag] = 1;
        // Each frame holds a group and the index of its next member. The pointers into c.outbounds
        // stay valid because that vector is not changed during the walk.
        std::vector<std::pair<const Outbound*, std::size_t>> path{{&first, 0}};
        while (!path.empty()) {
            const Outbound* o = path.back().first;
            // The reference is fetched again on each pass, because emplace_back below may move the
            // frames. It is incremented before that push.
            std::size_t& next = path.back().second;
            if (next == o->members.size()) {
                mark[o->tag] = 2;
                path.pop_back();
                continue;
            }
            const std::string& m = o->members[next++];
            if (mark[m] == 1) throw EngineError("group " + named(o->tag) + " contains itself through " + named(m));
            if (mark[m] == 0) {
                mark[m] = 1;
                // A member that is not a group has no members, so its frame is marked done and
                // popped on the next pass.
                path.emplace_back(c.outbound(m), 0);
            }
        }
    }

    if (const json* route = object(root, "route", "")) {
        c.finalOutbound = text(*route, "final", "route");
        if (!c.finalOutbound.empty() && !tags.count(c.finalOutbound))
            throw EngineError("route.final names the unknown outbound " + named(c.finalOutbound));
        if (const json* rules = array(*route, "rules", "route.")) {
            for (const auto& r : *rules) {
                // Rules that match on anything besides inbound, or that have an action other than
                // "route", or lack a string outbound, are skipped without error.
                if (!r.is_object() || !r.contains("inbound")) continue;
                bool onlyInbound = true;
                for (const auto& [key, value] : r.items())
                    if (key != "inbound" && key != "outbound" && !(key == "action" && value == "route"))
                        onlyInbound = false;
                const auto out = r.find("outbound");
                if (!onlyInbound || out == r.end() || !out->is_string()) continue;
                Rule rule;
                rule.inbounds = textList(r["inbound"], "route rule");
                rule.outbound = out->get<std::string>();
                // Unlike the skipped rules, a rule of the kept shape that names an unknown
                // outbound is an error.
                if (!tags.count(rule.outbound))
                    throw EngineError("a route rule names the unknown outbound " + named(rule.outbound));
                c.rules.push_back(std::move(rule));
            }
        }
    }

    // Without this section, controller and secret stay empty.
    if (const json* experimental = object(root, "experimental", "")) {
        if (const json* api = object(*experimental, "clash_api", "experimental.")) {
            c.controller = text(*api, "external_controller", "clash_api");
            c.secret = text(*api, "secret", "clash_api");
        }
    }
    return c;
}

// Linear search. The returned pointer refers into outbounds and is nullptr for an unknown tag.
const EngineConfig::Outbound* EngineConfig::outbound(const std::string& tag) const {
    for (const auto& o : outbounds)
        if (o.tag == tag) return &o;
    return nullptr;
}

// Tries these in order: the first rule listing the inbound, then route.final, then the first
// group, then the first outbound. With rules [{in:[a], out:X}, {in:[a], out:Y}], route("a") gives
// {X, "inbound=a"}.
std::pair<std::string, std::string> EngineConfig::route(const std::string& inboundTag) const {
    for (const auto& r : rules)
        if (std::find(r.inbounds.begin(), r.inbounds.end(), inboundTag) != r.inbounds.end())
            return {r.outbound, "inbound=" + inboundTag};
    if (!finalOutbound.empty()) return {finalOutbound, "final"};
    for (const auto& o : outbounds)
        if (o.isGroup()) return {o.tag, "default"};
    return {outbounds.front().tag, "default"};
}

// Each entry reads "type (tag)", for example "wireguard (2)" for an untagged third outbound.
std::vector<std::string> EngineConfig::unspokenOutbounds() const {
    std::vector<std::string> out;
    for (const auto& o : outbounds)
        if (!o.spoken()) out.push_back(o.type + " (" + o.tag + ")");
    return out;
}

}  // namespace kavri
