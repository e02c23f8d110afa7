#pragma once
// A QUIC version 1 client Initial packet (RFC 9000, protected as RFC 9001
// says) that carries a TLS ClientHello naming a server: what an engine's
// QUIC sniffer recognises as QUIC, for tests of the rules that act on it.
#include <string>

namespace kavri {

class QuicInitial {
public:
    // One datagram of 1200 bytes, the least a client's Initial may fill.
    static std::string clientHello(const std::string& serverName);
};

}  // namespace kavri
