#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <string>

namespace kavri {

// OpenSSL's libcrypto, loaded (SharedLibrary) the first time a key, a
// random number or base64 is needed rather than when the program starts:
// loading it costs a start milliseconds and more than a megabyte, and the app
// needs none of it before its window is shown. The functions used are
// resolved once, together, under their own names; the library stays loaded
// until the program ends. The OpenSSL headers still give the types and
// constants.
class CryptoLibrary {
public:
    // The program's libcrypto, loaded by the first call from any thread.
    // Throws std::runtime_error naming what is missing when the library or
    // one of its functions is not there, on that call and every later one;
    // the first logs it once.
    static const CryptoLibrary& shared();

    // Loads the library of that file name (as dlopen looks it up) and
    // resolves the functions; on failure, error() says why and require()
    // throws it.
    explicit CryptoLibrary(const char* fileName);
    CryptoLibrary(const CryptoLibrary&) = delete;
    CryptoLibrary& operator=(const CryptoLibrary&) = delete;

    // Empty once every function is resolved.
    const std::string& error() const { return error_; }
    // Throws the error above as std::runtime_error when there is one.
    const CryptoLibrary& require() const;

    decltype(&::EVP_EncodeBlock) EVP_EncodeBlock = nullptr;
    decltype(&::EVP_DecodeBlock) EVP_DecodeBlock = nullptr;
    decltype(&::RAND_bytes) RAND_bytes = nullptr;
    decltype(&::OPENSSL_cleanse) OPENSSL_cleanse = nullptr;
    decltype(&::EVP_PKEY_Q_keygen) EVP_PKEY_Q_keygen = nullptr;
    decltype(&::EVP_PKEY_free) EVP_PKEY_free = nullptr;
    decltype(&::EVP_PKEY_get_raw_public_key) EVP_PKEY_get_raw_public_key = nullptr;
    decltype(&::EVP_PKEY_new_raw_public_key) EVP_PKEY_new_raw_public_key = nullptr;
    decltype(&::EVP_PKEY_CTX_new) EVP_PKEY_CTX_new = nullptr;
    decltype(&::EVP_PKEY_CTX_free) EVP_PKEY_CTX_free = nullptr;
    decltype(&::EVP_PKEY_derive_init) EVP_PKEY_derive_init = nullptr;
    decltype(&::EVP_PKEY_derive_set_peer) EVP_PKEY_derive_set_peer = nullptr;
    decltype(&::EVP_PKEY_derive) EVP_PKEY_derive = nullptr;
    decltype(&::EVP_KDF_fetch) EVP_KDF_fetch = nullptr;
    decltype(&::EVP_KDF_CTX_new) EVP_KDF_CTX_new = nullptr;
    decltype(&::EVP_KDF_CTX_free) EVP_KDF_CTX_free = nullptr;
    decltype(&::EVP_KDF_derive) EVP_KDF_derive = nullptr;
    decltype(&::OSSL_PARAM_construct_utf8_string) OSSL_PARAM_construct_utf8_string = nullptr;
    decltype(&::OSSL_PARAM_construct_octet_string) OSSL_PARAM_construct_octet_string = nullptr;
    decltype(&::OSSL_PARAM_construct_end) OSSL_PARAM_construct_end = nullptr;
    decltype(&::EVP_CIPHER_fetch) EVP_CIPHER_fetch = nullptr;
    decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new = nullptr;
    decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free = nullptr;
    decltype(&::EVP_CIPHER_CTX_ctrl) EVP_CIPHER_CTX_ctrl = nullptr;
    decltype(&::EVP_DecryptInit_ex2) EVP_DecryptInit_ex2 = nullptr;
    decltype(&::EVP_DecryptUpdate) EVP_DecryptUpdate = nullptr;
    decltype(&::EVP_DecryptFinal_ex) EVP_DecryptFinal_ex = nullptr;
    decltype(&::EVP_Q_digest) EVP_Q_digest = nullptr;

private:
    std::string error_;
};

}  // namespace kavri
