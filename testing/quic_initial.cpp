/*
 * Builds one protected QUIC version 1 client Initial packet around a minimal TLS 1.3 ClientHello.
 * Keys come from HKDF with SHA-256 over a fixed salt and connection id, computed by hmacSha256 and
 * expandLabel. clientHelloMessage encodes the handshake message, and clientHello wraps it in a
 * CRYPTO frame padded so the datagram is exactly 1200 bytes. sealAes128Gcm then encrypts the
 * payload with the header as associated data. aes128Block masks the first byte and packet number
 * from a sample of the ciphertext. The output is byte-for-byte the same for a given server name.
 */
#include "testing/quic_initial.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace kavri {
namespace {

using Bytes = std::string;

// kDatagram is the whole packet size. The packet number is always written in 4 bytes. kTagLength
// is the AES-GCM tag appended to the sealed payload.
constexpr std::size_t kDatagram = 1200;
constexpr std::size_t kPacketNumberLength = 4;
constexpr std::size_t kTagLength = 16;

void put16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}
void put24(Bytes& out, std::size_t v) {
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    put16(out, v);
}
// A two-byte variable-length integer (RFC 9000, 16).
void putVarint2(Bytes& out, std::size_t v) { put16(out, 0x4000 | v); }

// Used both as HKDF-Extract with salt as key and as the single HMAC step of expandLabel. It
// returns the 32-byte digest and throws if OpenSSL fails.
Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    unsigned char out[32];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length))
        throw std::runtime_error("HMAC failed");
    return Bytes(reinterpret_cast<char*>(out), length);
}

// HKDF-Expand-Label of TLS 1.3 (RFC 8446, 7.1) with SHA-256, for at most
// one block of output and no context.
Bytes expandLabel(const Bytes& secret, const std::string& label, std::size_t length) {
    // HkdfLabel is a 2-byte output length, a 1-byte label length, the label, and an empty context
    // as one zero byte. Then comes the counter byte 1, so one HMAC gives the first expansion
    // block, truncated to length.
    const std::string full = "tls13 " + label;
    Bytes info;
    put16(info, length);
    info.push_back(static_cast<char>(full.size()));
    info += full;
    info.push_back('\0');
    info.push_back('\1');
    return hmacSha256(secret, info).substr(0, length);
}

struct CipherContext {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
};

const unsigned char* u8(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// Returns ciphertext followed by the 16-byte tag, so the output is 16 bytes longer than plain. The
// first EncryptUpdate with a null output feeds the AAD only.
Bytes sealAes128Gcm(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
    CipherContext c;
    int length = 0;
    Bytes out(plain.size() + kTagLength, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx.get(), EVP_aes_128_gcm(), nullptr, u8(key), u8(nonce)) <= 0 ||
        EVP_EncryptUpdate(c.ctx.get(), nullptr, &length, u8(aad), static_cast<int>(aad.size())) <= 0 ||
        EVP_EncryptUpdate(c.ctx.get(), o, &length, u8(plain), static_cast<int>(plain.size())) <= 0 ||
        EVP_EncryptFinal_ex(c.ctx.get(), o + length, &length) <= 0 ||
        EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, o + plain.size()) <= 0)
        throw std::runtime_error("AES-128-GCM failed");
    return out;
}

// Encrypts a single 16-byte block with padding off. The buffer leaves room for a second block, but
// only the first 16 bytes are the result. Used to derive the header-protection mask.
Bytes aes128Block(const Bytes& key, const Bytes& block) {
    CipherContext c;
    int length = 0;
    Bytes out(32, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx.get(), EVP_aes_128_ecb(), nullptr, u8(key), nullptr) <= 0 ||
        EVP_CIPHER_CTX_set_padding(c.ctx.get(), 0) <= 0 ||
        EVP_EncryptUpdate(c.ctx.get(), o, &length, u8(block), 16) <= 0)
        throw std::runtime_error("AES-128-ECB failed");
    return out.substr(0, 16);
}

// Each extension is a 2-byte type and a 2-byte data length, followed by the data.
Bytes clientHelloMessage(const std::string& serverName) {
    Bytes extensions;
    // server_name
    put16(extensions, 0x0000);
    // For an 11-byte name, the extension data is 16 bytes: a 2-byte list length of 14, a 1-byte
    // name type 0, a 2-byte name length and the name.
    put16(extensions, serverName.size() + 5);
    put16(extensions, serverName.size() + 3);
    extensions.push_back('\0');
    put16(extensions, serverName.size());
    extensions += serverName;
    // supported_versions: TLS 1.3
    put16(extensions, 0x002b);
    put16(extensions, 3);
    extensions.push_back('\2');
    put16(extensions, 0x0304);
    // supported_groups: x25519
    put16(extensions, 0x000a);
    put16(extensions, 4);
    put16(extensions, 2);
    put16(extensions, 0x001d);
    // key_share: x25519, a key of the right length
    put16(extensions, 0x0033);
    // 38 = 2-byte list length + 36. The 36 are the group (2), the key length (2) and the 32-byte
    // key.
    put16(extensions, 38);
    put16(extensions, 36);
    put16(extensions, 0x001d);
    put16(extensions, 32);
    extensions += Bytes(32, '\x09');
    // signature_algorithms: ecdsa_secp256r1_sha256
    put16(extensions, 0x000d);
    put16(extensions, 4);
    put16(extensions, 2);
    put16(extensions, 0x0403);
    // alpn: h3
    put16(extensions, 0x0010);
    put16(extensions, 5);
    put16(extensions, 3);
    extensions.push_back('\2');
    extensions += "h3";

    // The random is fixed, there is no session id and only one cipher suite is offered, so the
    // message depends only on serverName.
    Bytes body;
    put16(body, 0x0303);
    body += Bytes(32, '\x2a');  // random
    body.push_back('\0');       // session id
    put16(body, 2);
    put16(body, 0x1301);  // TLS_AES_128_GCM_SHA256
    body.push_back('\1');
    body.push_back('\0');  // no compression
    put16(body, extensions.size());
    body += extensions;

    // The handshake header is the type byte and a 3-byte body length.
    Bytes message(1, '\1');  // client_hello
    put24(message, body.size());
    return message + body;
}

}  // namespace

std::string QuicInitial::clientHello(const std::string& serverName) {
    static const Bytes kSalt("\x38\x76\x2c\xf7\xf5\x59\x34\xb3\x4d\x17\x9a\xe6\xa4\xc8\x0c\xad\xcc\xbb\x7f\x0a", 20);
    const Bytes dcid("\x83\x94\xc8\xf0\x3e\x51\x57\x08", 8);
    // The salt and dcid are fixed, so the keys and the whole packet are the same for every call
    // with the same name.
    const Bytes initial = hmacSha256(kSalt, dcid);  // HKDF-Extract
    const Bytes client = expandLabel(initial, "client in", 32);
    const Bytes key = expandLabel(client, "quic key", 16);
    const Bytes iv = expandLabel(client, "quic iv", 12);
    const Bytes hp = expandLabel(client, "quic hp", 16);

    const Bytes hello = clientHelloMessage(serverName);
    Bytes header;
    // 0xc0 sets the long-header and fixed bits with packet type Initial. The low two bits hold the
    // packet number length minus one, here 3, giving 0xc3.
    header.push_back(static_cast<char>(0xc0 | (kPacketNumberLength - 1)));  // long header, Initial
    header += Bytes("\0\0\0\1", 4);                                          // version 1
    header.push_back(static_cast<char>(dcid.size()));
    header += dcid;
    header.push_back('\0');  // no source connection id
    header.push_back('\0');  // no token
    // header is 16 bytes here (1+4+1+8+1+1). Adding the 2-byte length field and the 4-byte packet
    // number gives 22. The payload is then 1200 - 22 - 16 = 1162 bytes.
    const std::size_t headerLength = header.size() + 2 + kPacketNumberLength;
    const std::size_t payloadLength = kDatagram - headerLength - kTagLength;
    // The length field covers the packet number, payload and tag: 4 + 1162 + 16 = 1182. That fits
    // a two-byte varint, whose limit is 16383.
    putVarint2(header, kPacketNumberLength + payloadLength + kTagLength);
    const std::size_t packetNumberOffset = header.size();
    const std::uint32_t packetNumber = 0;
    header += Bytes(kPacketNumberLength, '\0');

    // CRYPTO frame type, then offset 0 as a one-byte varint, then a two-byte length. So a
    // ClientHello of up to 1158 bytes fits.
    Bytes payload(1, '\x06');  // CRYPTO at offset 0
    payload.push_back('\0');
    putVarint2(payload, hello.size());
    payload += hello;
    if (payload.size() > payloadLength) throw std::runtime_error("the ClientHello does not fit one Initial");
    // The trailing zero bytes are PADDING frames, filling the datagram to 1200 bytes.
    payload.resize(payloadLength, '\0');  // PADDING

    Bytes nonce = iv;
    // The nonce is the IV XORed with the packet number in its low bytes. With packet number 0 it
    // equals the IV.
    for (std::size_t i = 0; i < 4; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<char>((packetNumber >> (8 * i)) & 0xff);
    // The unprotected header, including the plain packet number, is the AAD, so the header must be
    // masked only after sealing.
    Bytes packet = header + sealAes128Gcm(key, nonce, header, payload);

    // The sample starts 4 bytes after the packet number field begins, i.e. at the payload's start.
    // With a 4-byte packet number, the 16 bytes are at offsets 22..37.
    const Bytes mask = aes128Block(hp, packet.substr(packetNumberOffset + 4, 16));
    // For a long header, only the low 4 bits of the first byte are masked, which are the reserved
    // bits and the packet number length.
    packet[0] = static_cast<char>(packet[0] ^ (mask[0] & 0x0f));
    for (std::size_t i = 0; i < kPacketNumberLength; ++i)
        packet[packetNumberOffset + i] = static_cast<char>(packet[packetNumberOffset + i] ^ mask[1 + i]);
    return packet;
}

}  // namespace kavri
