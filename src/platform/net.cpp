/*
 * Wraps the sockets of Winsock and POSIX behind one set of calls that report failures as plain
 * error numbers. A client connection runs through lookUpHost, startConnect, awaitConnection while
 * the start is pending, and connectOutcome for the verdict; then receiveSome and sendSome move
 * bytes, with pollSockets waiting between them when wouldBlock says nothing can move yet. Error
 * numbers are the platform's own, so callers compare them through wouldBlock, timedOutError and
 * classifyError and word them with errorText. No connection state is kept here: the caller owns a
 * returned socket until closeSocket.
 */
#include "net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cctype>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
using AddressLength = int;
using PollFd = WSAPOLLFD;
int lastError() { return WSAGetLastError(); }

// Winsock is started once, before the first socket call, and stays up for the process.
void startNetworking() {
    static std::once_flag started;
    // call_once makes threads that arrive together wait until the start-up has finished, so none
    // reaches a socket call too early.
    std::call_once(started, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}
#else
using NativeSocket = int;
using AddressLength = socklen_t;
using PollFd = pollfd;
int lastError() { return errno; }
void startNetworking() {}
#endif

NativeSocket native(Socket socket) { return static_cast<NativeSocket>(socket); }

std::string lowerFirst(std::string text) {
    if (!text.empty()) {
        // tolower takes an unsigned char value or EOF; a negative char from a non-ASCII text would
        // be undefined behaviour without the cast.
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

#ifndef _WIN32
// strerror_r is the XSI one, which fills the buffer and returns 0 on success, or the GNU one,
// which returns the text (in the buffer or a constant), as the C library's feature macros
// choose; strerror itself may share one buffer between threads.
[[maybe_unused]] const char* strerrorText(int status, const char* buffer) {
    // A null result tells errorText to build a text from the number instead, since the buffer may
    // hold nothing usable.
    return status == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerrorText(const char* text, const char*) { return text; }
#endif

// Expects an IPv4 or IPv6 address: whatever is not AF_INET6 is read as IPv4. Ports are stored in
// network order, so the bytes 0x1F 0x90 come out of ntohs as 8080 on any machine.
std::string addressText(const sockaddr* address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return joinHostPort(host, std::to_string(ntohs(v6->sin6_port)));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return joinHostPort(host, std::to_string(ntohs(v4->sin_port)));
}

}  // namespace

// Non-blocking and, where descriptors are inherited, closed on exec from the start.
Socket openSocket(int family, int type, int& error) {
    startNetworking();
#ifdef _WIN32
    const NativeSocket socket = ::socket(family, type, 0);
    if (socket == INVALID_SOCKET) {
        error = lastError();
        return kInvalidSocket;
    }
    u_long on = 1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"  // inside the system's FIONBIO macro
    // Winsock's socket() has no flag for non-blocking mode, so it takes a second call, and a
    // socket that cannot be switched is given up rather than returned blocking.
    const bool nonBlocking = ioctlsocket(socket, FIONBIO, &on) == 0;
#pragma GCC diagnostic pop
    if (!nonBlocking) {
        // Read before closesocket, which may replace the thread's last error with its own.
        error = lastError();
        ::closesocket(socket);
        return kInvalidSocket;
    }
    return static_cast<Socket>(socket);
#else
    // Setting the flags within socket() leaves no gap in which another thread could fork and exec
    // a program that inherits the descriptor.
    const int socket = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) error = errno;
    return socket < 0 ? kInvalidSocket : socket;
#endif
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    startNetworking();
    const std::string terminated(text);  // inet_pton wants a C string
    IpAddress address;
    if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
    address.version = 6;
    if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
    return std::nullopt;
}

std::string ipAddressText(const IpAddress& address) {
    startNetworking();
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.version == 4 ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof text);
    return text;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
    // A colon in the host marks it as IPv6, where the port would otherwise be ambiguous: "::1" and
    // "1883" give "[::1]:1883". The host must come without brackets, or it gets a second pair.
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

std::variant<std::vector<SocketAddress>, std::string> lookUpHost(const std::string& host,
                                                                 const std::string& port) {
    startNetworking();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once per type, and the caller
    // would try it repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0) {
#ifdef _WIN32
        // On Windows getaddrinfo returns Winsock error numbers, which the system's message table
        // covers.
        return errorText(status);
#else
        // EAI_SYSTEM means the real reason is in errno; the other codes are the resolver's own and
        // have their own texts.
        return status == EAI_SYSTEM ? errorText(errno) : std::string(gai_strerror(status));
#endif
    }
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        // The address is copied out as raw bytes because the list belongs to the resolver and is
        // gone after freeaddrinfo.
        const auto* raw = reinterpret_cast<const std::uint8_t*>(entry->ai_addr);
        addresses.push_back(
            {std::vector<std::uint8_t>(raw, raw + entry->ai_addrlen), addressText(entry->ai_addr)});
    }
    freeaddrinfo(found);
    return addresses;
}

ConnectStart startConnect(const SocketAddress& address) {
    const auto* target = reinterpret_cast<const sockaddr*>(address.bytes.data());
    int openError = 0;
    const Socket handle = openSocket(target->sa_family, SOCK_STREAM, openError);
    if (handle == kInvalidSocket) return {kInvalidSocket, openError, false};
    // A non-blocking connect can still succeed at once, for example to the same machine; such a
    // socket needs no waiting.
    if (::connect(native(handle), target, static_cast<AddressLength>(address.bytes.size())) == 0) {
        return {handle, 0, false};
    }
    // Taken before closeSocket below, which could overwrite it.
    const int error = lastError();
#ifdef _WIN32
    const bool underWay = error == WSAEWOULDBLOCK;
#else
    const bool underWay = error == EINPROGRESS;
#endif
    // The socket goes to the caller still connecting; awaitConnection and then connectOutcome tell
    // how it ended.
    if (underWay) return {handle, 0, true};
    closeSocket(handle);
    return {kInvalidSocket, error, false};
}

int awaitConnection(Socket socket, int timeoutMs) {
#ifdef _WIN32
    // Older Windows versions never report a refused connection through WSAPoll; select
    // reports it as an exception.
    fd_set writable;
    fd_set exceptional;
    FD_ZERO(&writable);
    FD_ZERO(&exceptional);
    FD_SET(native(socket), &writable);
    FD_SET(native(socket), &exceptional);
    // Whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500000 µs.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // Winsock ignores the first argument, which elsewhere is the highest descriptor plus one.
    const int ready = select(0, nullptr, &writable, &exceptional, &limit);
    if (ready < 0) return lastError();
    return ready == 0 ? timedOutError() : 0;
#else
    // A refused connection also ends the wait, through the error events poll reports unasked, so a
    // 0 from here does not mean connected.
    PollEntry entry{socket, writable};
    int error = 0;
    const int ready = pollSockets({&entry, 1}, timeoutMs, error);
    if (ready < 0) return error;
    // An interrupted wait counts as no time spent: the caller's deadline decides.
    return ready == 0 ? timedOutError() : 0;
#endif
}

int connectOutcome(Socket socket) {
    int error = 0;
    AddressLength length = sizeof error;
    // Reading SO_ERROR also clears it, so the outcome should be kept: a second call would report 0
    // for a connection that failed.
    getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    return error;
}

void sendWithoutDelay(Socket socket) {
    const int on = 1;
    setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
}

std::string localAddress(Socket socket) {
    // sockaddr_storage has room and alignment for either family, which is not known until
    // getsockname has filled it in.
    sockaddr_storage local{};
    AddressLength length = sizeof local;
    if (getsockname(native(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return "?";
    }
    return addressText(reinterpret_cast<const sockaddr*>(&local));
}

namespace {

// One recv or send as a Transfer, made again when a signal cut it short.
template <typename Call>
Transfer transfer(Call call) {
    for (;;) {
        const auto moved = call();
        // Zero is passed on as a success with no bytes, which is how receiveSome shows the end of
        // the stream.
        if (moved >= 0) return {static_cast<std::size_t>(moved), 0};
        const int error = lastError();
#ifndef _WIN32
        // A call that failed with EINTR has moved nothing, so repeating it with the same buffer
        // neither loses nor doubles bytes.
        if (error == EINTR) continue;
#endif
        return {0, error};
    }
}

#ifdef _WIN32
// Winsock takes the length as an int.
int windowsLength(std::size_t size) {
    // The cap of 1 GiB fits an int, so a 3 GiB buffer is offered as 1 GiB; the caller sees a short
    // transfer and continues from the bytes reported.
    return static_cast<int>(std::min<std::size_t>(size, 1u << 30));
}
#endif

}  // namespace

Transfer receiveSome(Socket socket, std::span<std::uint8_t> buffer) {
    return transfer([&] {
#ifdef _WIN32
        return ::recv(native(socket), reinterpret_cast<char*>(buffer.data()),
                      windowsLength(buffer.size()), 0);
#else
        return ::recv(socket, buffer.data(), buffer.size(), 0);
#endif
    });
}

Transfer sendSome(Socket socket, std::span<const std::uint8_t> bytes) {
    return transfer([&] {
#ifdef _WIN32
        return ::send(native(socket), reinterpret_cast<const char*>(bytes.data()),
                      windowsLength(bytes.size()), 0);
#else
        // With MSG_NOSIGNAL a vanished peer yields EPIPE instead of SIGPIPE, whose default action
        // ends the process.
        return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
    });
}

// The handle is taken by value and the caller's copy keeps its number, which the system may give
// to a new socket; it must not be closed twice.
void closeSocket(Socket socket) {
    if (socket == kInvalidSocket) return;
#ifdef _WIN32
    ::closesocket(native(socket));
#else
    ::close(socket);
#endif
}

bool wouldBlock(int error) {
#ifdef _WIN32
    return error == WSAEWOULDBLOCK;
#else
    // POSIX lets the two numbers be equal or different, so both are tested.
    return error == EAGAIN || error == EWOULDBLOCK;
#endif
}

int timedOutError() {
#ifdef _WIN32
    return WSAETIMEDOUT;
#else
    return ETIMEDOUT;
#endif
}

ErrorClass classifyError(int error) {
#ifdef _WIN32
    switch (error) {
    case WSAECONNREFUSED:
        return ErrorClass::Refused;
    case WSAECONNRESET:
    case WSAECONNABORTED:
        return ErrorClass::Reset;
    case WSAETIMEDOUT:
        return ErrorClass::TimedOut;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
        return ErrorClass::Unreachable;
    default:
        return ErrorClass::Other;
    }
#else
    switch (error) {
    case ECONNREFUSED:
        return ErrorClass::Refused;
    case ECONNRESET:
    case ECONNABORTED:
    // Sending on a connection the peer has already dropped gives EPIPE, which callers can treat
    // like a reset.
    case EPIPE:
        return ErrorClass::Reset;
    case ETIMEDOUT:
        return ErrorClass::TimedOut;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
        return ErrorClass::Unreachable;
    default:
        return ErrorClass::Other;
    }
#endif
}

std::string errorText(int error) {
#ifdef _WIN32
    char* text = nullptr;
    // ALLOCATE_BUFFER makes the system allocate the text and store its address in `text`, hence
    // the cast of a pointer to a pointer and the LocalFree. IGNORE_INSERTS leaves placeholders
    // such as %1 alone, as no arguments are passed for them.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : std::string();
    if (text) LocalFree(text);
    // The system's texts end in ".\r\n", which would break the log line they go into.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    // Numbers without a system text still give a non-empty message, such as "error 12345".
    if (message.empty()) message = "error " + std::to_string(error);
    return lowerFirst(message);
#else
    char buffer[256];
    // The return type of strerror_r, int or char*, selects the strerrorText overload at compile
    // time.
    const char* text = strerrorText(strerror_r(error, buffer, sizeof buffer), buffer);
    return lowerFirst(text ? text : "Unknown error " + std::to_string(error));
#endif
}

// `revents` is written only when the wait itself went through. After an interruption or a failure
// the entries keep their earlier values, so the return value has to be looked at first.
int pollSockets(std::span<PollEntry> entries, int timeoutMs, int& error) {
    // The client waits on a socket and its wake-up; longer lists take the heap.
    std::array<PollFd, 4> few;
    std::vector<PollFd> many;
    if (entries.size() > few.size()) many.resize(entries.size());
    const std::span<PollFd> fds =
        many.empty() ? std::span<PollFd>(few).first(entries.size()) : std::span<PollFd>(many);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        short events = 0;
        if (entries[i].events & readable) events |= POLLIN;
        if (entries[i].events & writable) events |= POLLOUT;
        fds[i] = {};
        fds[i].fd = native(entries[i].socket);
        fds[i].events = events;
    }
#ifdef _WIN32
    const int ready = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
#else
    const int ready = poll(fds.data(), fds.size(), timeoutMs);
#endif
    if (ready < 0) {
        error = lastError();
#ifndef _WIN32
        // `error` has been set to EINTR by now, so it means something only together with -1.
        if (error == EINTR) return 0;
#endif
        return -1;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        short revents = 0;
        if (fds[i].revents & POLLIN) revents |= readable;
        if (fds[i].revents & POLLOUT) revents |= writable;
        // These conditions arrive whether asked for or not, and can come with data: POLLIN and
        // POLLHUP together give readable | failed, 5, so the remaining bytes can still be read.
        if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) revents |= failed;
        entries[i].revents = revents;
    }
    return ready;
}

}  // namespace platform
