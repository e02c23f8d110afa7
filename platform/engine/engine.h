#pragma once

#include <cstddef>
#include <string>

#include "platform/engine/engine_error.h"

namespace kavri {

// One run of a proxy engine behind the extension framework: started once
// with a configuration, reloaded any number of times, stopped once. Every
// operation that can fail throws EngineError.
class Engine {
public:
    virtual ~Engine() = default;

    // Throws when the configuration is refused or the engine cannot start
    // with it (a port taken, no program).
    virtual void start(const std::string& configText) = 0;
    // Throws and leaves the running configuration in force when the new
    // one is refused. On success every group is on its default member.
    virtual void reload(const std::string& configText) = 0;
    // Ends the running engine without waiting for it and starts it again
    // with the configuration it ran, for an engine that stopped answering.
    // Throws when it cannot be done (EngineError engineLost once nothing
    // runs any more).
    virtual void restart() { throw EngineError("this engine cannot be started anew"); }
    // Ends the engine and everything it serves; returns once it has ended.
    virtual void stop() = 0;
    // Drops every connection, so that new ones are made on the current
    // network. How many were dropped, where the engine says.
    virtual std::size_t resetNetwork() = 0;
    // What runs, for the log: the engine's name and version.
    virtual std::string describe() const = 0;
};

}  // namespace kavri
