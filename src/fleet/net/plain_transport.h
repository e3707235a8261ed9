// The bytes of a connection as plain TCP: what the socket's non-blocking calls move.
#pragma once

#include "net/transport.h"

namespace fleet {

class PlainTransport final : public Transport {
public:
    explicit PlainTransport(LoopSocket& socket) : reader_(socket) {}

    Progress start() override { return {}; }
    Progress receive(std::span<std::uint8_t> into) override;
    Progress send(std::span<const std::uint8_t> bytes) override;
    void readable(const Arrival& arrival) override { reader_.readable(arrival); }

private:
    SocketReader reader_;
};

class PlainTransports final : public TransportMaker {
public:
    std::unique_ptr<Transport> make(LoopSocket& socket, std::uint32_t pad) override;
};

}  // namespace fleet
