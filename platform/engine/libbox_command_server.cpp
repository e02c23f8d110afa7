/*
 * Forwards a network reset to the engine only while it still exists.
 */
#include "platform/engine/libbox_command_server.h"

#include "platform/engine/engine.h"

namespace kavri {

void LibboxCommandServer::resetNetwork() {
    if (const auto engine = engine_.lock()) engine->resetNetwork();
}

}  // namespace kavri
