/*
 * Checks and logs the tunnel start options before the engine receives them. refusal takes a
 * verdict from ConfigText only for a string "configContent" and lets every other shape through.
 * log writes the token's presence and the configuration's size. Once the text parses as a JSON
 * object within the nesting limit, it also writes the route's final outbound and then one line per
 * group or server outbound. It stops with a warning line at the first missing or malformed piece.
 */
#include "tunnel/start_options.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config_text.h"
#include "core/ru_rules.h"
#include "core/utf8.h"
#include "platform/runtime/json_depth.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"

namespace kavri {
namespace {

using json = nlohmann::json;

// Outbounds the start-up log lists one by one; the rest are counted.
constexpr std::size_t kListedOutbounds = 128;

}  // namespace

std::optional<std::string> StartOptions::refusal(const TunnelOptions& options) {
    // Options that are not an object, or that lack a string configContent, are not refused here;
    // the engine then reports what is missing.
    if (!options.is_object()) return std::nullopt;
    const auto content = options.find("configContent");
    if (content == options.end() || !content->is_string()) return std::nullopt;
    return ConfigText::refusal(content->get_ref<const std::string&>());
}

void StartOptions::log(const TunnelOptions& options) {
    const auto token = options.find("subToken");
    // An empty or non-string token is logged as absent; a present one shows only its first 8
    // characters, passed through LogExcerpt.
    if (token != options.end() && token->is_string() && !token->get<std::string>().empty())
        Log::line("[Kavri] subToken в options: есть(" + LogExcerpt::of(Utf8::prefix(token->get<std::string>(), 8)) +
                  "…) (самолечение включено)");
    else
        Log::line("[Kavri] subToken в options: НЕТ (самолечение НЕ будет работать)");

    const auto content = options.find("configContent");
    if (content == options.end() || !content->is_string()) {
        Log::line("[Kavri] !! configContent ОТСУТСТВУЕТ в options");
        return;
    }
    const std::string& text = content->get_ref<const std::string&>();
    Log::line("[Kavri] configContent: " + std::to_string(text.size()) + " байт");
    // Nested deeper than any configuration: not read (printing a value
    // recurses once per level).
    const json config = JsonDepth::within(text, RuRules::kMaxNesting) ? json::parse(text, nullptr, false) : json();
    // A text over the depth limit yields a null json, and a failed parse (exceptions off) yields a
    // discarded value; neither is an object, so both end the log here.
    if (!config.is_object()) {
        Log::line("[Kavri] !! configContent НЕ парсится как JSON");
        return;
    }
    // The final line is written only when route is an object; a missing or non-string final shows
    // as nil.
    if (const auto route = config.find("route"); route != config.end() && route->is_object()) {
        const auto final = route->find("final");
        Log::line("[Kavri] route.final = " +
                  (final != route->end() && final->is_string() ? LogExcerpt::of(*final) : std::string("nil")));
    }
    const auto outbounds = config.find("outbounds");
    // An outbounds array with any non-object entry is treated like a missing one, so no outbound
    // is listed.
    if (outbounds == config.end() || !outbounds->is_array() ||
        !std::all_of(outbounds->begin(), outbounds->end(), [](const json& o) { return o.is_object(); })) {
        Log::line("[Kavri] !! в конфиге НЕТ outbounds");
        return;
    }
    // Names from the configuration are outside values: cut short.
    auto text_or = [](const json& o, const char* key, const char* fallback) {
        const auto it = o.find(key);
        return it != o.end() && it->is_string() ? LogExcerpt::of(*it) : std::string(fallback);
    };
    std::size_t listed = 0;
    for (const auto& o : *outbounds) {
        // listed is compared before its increment, so the 129th entry is the first one not printed
        // and the rest are counted: with 200 outbounds the line says +72.
        if (listed++ == kListedOutbounds) {
            Log::line("[Kavri] … +" + std::to_string(outbounds->size() - kListedOutbounds) + " outbounds");
            break;
        }
        const std::string type = text_or(o, "type", "?");
        const std::string tag = text_or(o, "tag", "?");
        // Group members are kept only when they are strings, quoted and comma-joined, and the list
        // is cut to four times the default excerpt length.
        if (type == "selector" || type == "urltest") {
            std::vector<std::string> members;
            if (const auto m = o.find("outbounds"); m != o.end() && m->is_array())
                for (const auto& x : *m)
                    if (x.is_string()) members.push_back(x.get<std::string>());
            std::string list = "[";
            for (std::size_t i = 0; i < members.size(); ++i)
                list += (i ? ", \"" : "\"") + members[i] + "\"";
            list += "]";
            Log::line("[Kavri] group " + type + " " + tag + " default=" + text_or(o, "default", "-") +
                      " members=" + LogExcerpt::of(list, LogExcerpt::defaultBytes * 4));
        } else if (const auto server = o.find("server"); server != o.end()) {
            const auto port = o.find("server_port");
            Log::line("[Kavri] outbound " + type + " " + tag + " -> " + LogExcerpt::of(*server) + ":" +
                      (port != o.end() ? LogExcerpt::of(*port) : std::string("-")));
        }
    }
}

}  // namespace kavri
