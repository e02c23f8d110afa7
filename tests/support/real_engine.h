#pragma once
// The real engine, where scripts/setup installed it. A test that needs it
// skips without it, saying so in one line, or fails where
// KAVRI_REQUIRE_ENGINE=1 (CI, which installs it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/engine/engine_program.h"

namespace kavri::test {

inline const EngineProgram* realEngine() {
    static const std::optional<EngineProgram> engine = [] {
        std::string why;
        return EngineProgram::choose(nullptr, why);
    }();
    return engine ? &*engine : nullptr;
}

inline bool engineRequired() {
    const char* required = std::getenv("KAVRI_REQUIRE_ENGINE");
    return required && std::string(required) == "1";
}

}  // namespace kavri::test

// At the top of a test (or SetUp) that runs the real engine.
#define KAVRI_NEEDS_REAL_ENGINE()                                                                      \
    do {                                                                                               \
        if (!::kavri::test::realEngine()) {                                                            \
            const std::string why = "no engine at " + ::kavri::EngineProgram::installedPath().string() + \
                                    " (scripts/setup builds it)";                                     \
            if (::kavri::test::engineRequired()) FAIL() << why;                                        \
            GTEST_SKIP() << why;                                                                       \
        }                                                                                              \
    } while (false)
