#include "net/plain_transport.h"

namespace fleet {
namespace {

// A socket call's outcome: the bytes it moved, or the readiness it waits for, or the end of
// the stream, or the socket's error.
Progress progressOf(std::size_t bytes, const asio::error_code& code, Readiness blocked) {
    Progress progress;
    if (!code) {
        progress.bytes = bytes;
    } else if (code == asio::error::would_block) {
        progress.wait = blocked;
    } else if (code == asio::error::eof) {
        progress.ended = true;
    } else {
        progress.failure = TransportFailure{code, mqtt::ErrorKind::SystemError, {}};
    }
    return progress;
}

}  // namespace

Progress PlainTransport::receive(std::span<std::uint8_t> into) {
    asio::error_code code;
    const std::size_t got = reader_.read(into, code);
    return progressOf(got, code, Readiness::Read);
}

Progress PlainTransport::send(std::span<const std::uint8_t> bytes) {
    asio::error_code code;
    const std::size_t sent =
        reader_.socket().write_some(asio::buffer(bytes.data(), bytes.size()), code);
    return progressOf(sent, code, Readiness::Write);
}

std::unique_ptr<Transport> PlainTransports::make(LoopSocket& socket, std::uint32_t) {
    return std::make_unique<PlainTransport>(socket);
}

}  // namespace fleet
