// TCP connections for the I/O thread: opening with a deadline, then non-blocking reads
// and writes whose failures come back as typed errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "mqtt/types.h"
#include "net.h"

namespace mqtt {

class TcpConnection {
public:
    TcpConnection() = default;
    TcpConnection(platform::Socket socket, std::string local, std::string remote);
    ~TcpConnection();
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;

    bool isOpen() const { return socket_ != platform::kInvalidSocket; }
    platform::Socket socket() const { return socket_; }
    const std::string& local() const { return local_; }
    const std::string& remote() const { return remote_; }

    struct IoResult {
        std::size_t bytes = 0;
        bool wouldBlock = false;
        std::optional<Error> error;  // none when the call succeeded; EndOfStream at the end
    };
    IoResult readSome(std::span<std::uint8_t> buffer);
    IoResult writeSome(std::span<const std::uint8_t> bytes);
    void close();

private:
    Error ioError(const char* operation, int error) const;

    platform::Socket socket_ = platform::kInvalidSocket;
    std::string local_;
    std::string remote_;
};

using platform::joinHostPort;

// A failure the system reported by its error number, as an error of the matching kind.
Error systemFailure(std::string text, int error);

// Opens a TCP connection to host:port, name lookup included, within `timeout`: a lookup
// still running at the deadline is abandoned to its own thread. The error text names the
// operation and the platform's cause.
std::variant<TcpConnection, Error> dialTcp(const std::string& host, const std::string& port,
                                           Duration timeout);

}  // namespace mqtt
