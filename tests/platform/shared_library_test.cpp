/*
 * Tests that SharedLibrary fills a typed function pointer from a symbol name and records an error
 * naming the library and the symbol or the load failure, and that CryptoLibrary reports a missing
 * function and throws from require().
 */
#include "platform/runtime/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/runtime/crypto_library.h"

using namespace kavri;

TEST(SharedLibrary, ResolvesFunctionsAndNamesWhatIsMissing) {
    SharedLibrary libc("libc.so.6");
    decltype(&::strlen) length = nullptr;
    libc.resolve(length, "strlen");
    ASSERT_TRUE(libc.error().empty()) << libc.error();
    EXPECT_EQ(length("four"), 4u);

    decltype(&::strlen) absent = nullptr;
    libc.resolve(absent, "kavri_no_such_function");
    EXPECT_EQ(absent, nullptr);
    EXPECT_EQ(libc.error(), "libc.so.6 has no kavri_no_such_function");

    SharedLibrary missing("libkavri-absent.so.3");
    missing.resolve(length, "strlen");
    // rfind at position 0 tests only the prefix, so any text after the library's name is accepted.
    EXPECT_EQ(missing.error().rfind("cannot load libkavri-absent.so.3", 0), 0u) << missing.error();
}

TEST(CryptoLibrary, AMissingFunctionIsAClearError) {
    const CryptoLibrary notCrypto("libc.so.6");
    EXPECT_EQ(notCrypto.error(), "libc.so.6 has no EVP_EncodeBlock");
    EXPECT_THROW(notCrypto.require(), std::runtime_error);
    EXPECT_TRUE(CryptoLibrary("libcrypto.so.3").error().empty());
}
