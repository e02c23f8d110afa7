/*
 * Loads libcrypto through SharedLibrary and fills each public function pointer with the symbol of
 * the same name. Whatever error the library reports is kept in error_, and require() turns it into
 * an exception. shared() builds a single instance on the first call from any thread and logs a
 * failure once. From then on it hands every caller the same instance, or throws the same
 * exception.
 */
#include "platform/runtime/crypto_library.h"

#include <mutex>
#include <stdexcept>

#include "platform/runtime/log.h"
#include "platform/runtime/shared_library.h"

namespace kavri {

CryptoLibrary::CryptoLibrary(const char* fileName) {
    SharedLibrary library(fileName);
// #name makes the member's own name the symbol looked up, so a member and its symbol cannot drift
// apart.
#define KAVRI_RESOLVE(name) library.resolve(name, #name)
    KAVRI_RESOLVE(EVP_EncodeBlock);
    KAVRI_RESOLVE(EVP_DecodeBlock);
    KAVRI_RESOLVE(RAND_bytes);
    KAVRI_RESOLVE(OPENSSL_cleanse);
    KAVRI_RESOLVE(EVP_PKEY_Q_keygen);
    KAVRI_RESOLVE(EVP_PKEY_free);
    KAVRI_RESOLVE(EVP_PKEY_get_raw_public_key);
    KAVRI_RESOLVE(EVP_PKEY_new_raw_public_key);
    KAVRI_RESOLVE(EVP_PKEY_CTX_new);
    KAVRI_RESOLVE(EVP_PKEY_CTX_free);
    KAVRI_RESOLVE(EVP_PKEY_derive_init);
    KAVRI_RESOLVE(EVP_PKEY_derive_set_peer);
    KAVRI_RESOLVE(EVP_PKEY_derive);
    KAVRI_RESOLVE(EVP_KDF_fetch);
    KAVRI_RESOLVE(EVP_KDF_CTX_new);
    KAVRI_RESOLVE(EVP_KDF_CTX_free);
    KAVRI_RESOLVE(EVP_KDF_derive);
    KAVRI_RESOLVE(OSSL_PARAM_construct_utf8_string);
    KAVRI_RESOLVE(OSSL_PARAM_construct_octet_string);
    KAVRI_RESOLVE(OSSL_PARAM_construct_end);
    KAVRI_RESOLVE(EVP_CIPHER_fetch);
    KAVRI_RESOLVE(EVP_CIPHER_CTX_new);
    KAVRI_RESOLVE(EVP_CIPHER_CTX_free);
    KAVRI_RESOLVE(EVP_CIPHER_CTX_ctrl);
    KAVRI_RESOLVE(EVP_DecryptInit_ex2);
    KAVRI_RESOLVE(EVP_DecryptUpdate);
    KAVRI_RESOLVE(EVP_DecryptFinal_ex);
    KAVRI_RESOLVE(EVP_Q_digest);
#undef KAVRI_RESOLVE
    // Taken once every symbol has been tried, so the error is reported through error() and
    // require().
    error_ = library.error();
}

const CryptoLibrary& CryptoLibrary::require() const {
    if (!error_.empty()) throw std::runtime_error(error_);
    return *this;
}

const CryptoLibrary& CryptoLibrary::shared() {
    // call_once makes a concurrent first call wait until the instance exists; the instance is
    // never deleted.
    static std::once_flag once;
    static const CryptoLibrary* library = nullptr;
    std::call_once(once, [] {
        // Kept until the program ends, as the library itself is.
        library = new CryptoLibrary("libcrypto.so.3");
        if (!library->error().empty()) Log::line("[Kavri] " + library->error() + ": no key, random number or base64");
    });
    // A failed instance is kept, so this throws on every call, not just the first.
    return library->require();
}

}  // namespace kavri
