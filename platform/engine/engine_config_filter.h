#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavri {

// What the engine may be handed of a configuration that came from outside:
// every field the engine knows, except those that would let the
// configuration reach beyond the engine's own run. Those are made harmless in
// place, each change with one log line:
// - field names: the engine reads a name whatever its case ("Output" and
//   "ſecret" are "output" and "secret" to it), so every name it would read as
//   one of its own is first written as it reads it;
// - files: the engine writes no log file ("log"."output" dropped), serves
//   and downloads no web interface ("external_ui" and its download dropped),
//   and reads or writes files only inside our own folders: a path-valued
//   field (TLS certificates and keys, ECH, SSH's key, the cache file, hosts
//   files, local rule sets, the folders of tor, ACME and tailscale, ...) that
//   leads anywhere else once every link in place is followed, or that holds a
//   "$" the engine would expand, is dropped; a local rule set so dropped
//   goes as a remote one does (below);
// - programs: a "tor" outbound, which runs a program of the configuration's
//   choosing, becomes a "block" outbound of the same tag; "set_system_proxy"
//   (which runs the desktop's settings tools) is dropped;
// - listeners: no debug listener ("experimental"."debug"), no "v2ray_api",
//   no "services", no ACME (it listens for its challenges), no endpoint's
//   "listen_port", no hysteria2 "masquerade" (it serves files or fetches);
//   the inbounds and the controller are kept on loopback by the caller;
// - the controller: it answers no web page (its default is every page: the
//   allowed origins are set to one no page has; "access_control_allow_
//   private_network" dropped), and an empty or missing "secret" is replaced
//   by one made for this configuration;
// - the clock: ntp never sets the system clock ("write_to_system" dropped);
// - fetches: the engine fetches no rule set: a "remote" rule set left after
//   the local rewrite is left out, with the route and DNS rules that name
//   only it (a logical rule that names it anywhere goes whole); the legacy
//   "route"."geoip" and "geosite" downloads are dropped.
// Everything else passes as it is; the engine's own check judges it.
//
// Time linear in the size of the configuration (up to the logarithm of an
// object's keys); every walk keeps its own stack.
class EngineConfigFilter {
public:
    // One log line per change, the first `shown` of them, then one that
    // counts the rest: a configuration cannot flood the log.
    class Notes {
    public:
        static constexpr std::size_t shown = 64;
        void add(std::string line);
        // The lines, with the count of those left out last.
        std::vector<std::string> take();

    private:
        std::vector<std::string> lines_;
        std::size_t more_ = 0;
    };

    // The allowed origins the controller is given: no web page sends it.
    static constexpr const char* noWebPage = "none";

    // Makes `config` (an object) harmless in place. `folders` are where the
    // engine may read and write: its working folder first (relative paths
    // are taken from it), then the others of ours it reads. Throws
    // EngineError when no secret can be made.
    static void apply(nlohmann::json& config, const std::vector<std::filesystem::path>& folders, Notes& notes);

    // Whether `path`, as the engine opens it (relative to the first of
    // `folders`), stays inside one of `folders` once every link in place is
    // followed. Empty folders are skipped; a path with a "$" (which the engine
    // expands from its environment) or a NUL never stays inside.
    static bool staysInside(const std::string& path, const std::vector<std::filesystem::path>& folders);
};

}  // namespace kavri
