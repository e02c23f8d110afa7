#pragma once

#include <string>

namespace kavri {

// A secret nobody can guess, for a local service that only this program may
// use (the engine's controller): 32 random bytes from OpenSSL, as 64
// lower-case hexadecimal digits, fit for an HTTP header as they are.
class RandomSecret {
public:
    // Throws std::runtime_error when no random bytes can be had.
    static std::string make();
};

}  // namespace kavri
