#include "platform/runtime/thread_body.h"

#include <string>

#include "platform/runtime/log.h"

namespace kavri {

void ThreadBody::failed(std::string_view name, const char* what) noexcept {
    try {
        Log::line("[Kavri] !! " + std::string(name) + " failed: " + what);
    } catch (...) {
        // Nothing is left to tell it with.
    }
}

}  // namespace kavri
