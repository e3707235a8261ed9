// Hands hostile bytes to every parser of a proxy's reply. The first byte's low bit says
// whether username/password was offered; the rest is the reply.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "check.h"
#include "socks5.h"

namespace {

using namespace mqtt::socks5;

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kAuthenticationVersion = 1;
constexpr std::uint8_t kDomainName = 3;  // address type

void checkMethodSelection(ByteView reply, bool offeredUsernamePassword) {
    const auto method = parseMethodSelection(reply, offeredUsernamePassword);
    // A string is the parser's refusal, of which nothing is asked here; the checks below bind
    // acceptance alone.
    if (std::holds_alternative<std::string>(method)) return;
    // The size is compared first, so that an empty reply is not indexed.
    check(reply.size() == kMethodSelectionSize && reply[0] == kVersion,
          "a method is chosen only by a two-byte reply of version 5");
    check(offeredUsernamePassword || std::get<Method>(method) == Method::NoAuthentication,
          "username/password is chosen only when offered");
}

void checkAuthentication(ByteView reply) {
    if (checkAuthenticationReply(reply).has_value()) return;
    check(reply.size() == kAuthenticationReplySize && reply[0] == kAuthenticationVersion &&
              reply[1] == 0,
          "only a two-byte reply of version 1 and status 0 accepts a login");
}

void checkConnectReply(ByteView reply) {
    const auto length = connectReplyLength(reply);
    const auto parsed = parseConnectReply(reply);
    // Asking for the length first must not give a milder verdict on the head than parsing the
    // whole reply.
    if (std::holds_alternative<std::string>(length)) {
        check(std::holds_alternative<std::string>(parsed),
              "a reply whose head is refused is refused");
        return;
    }
    const std::size_t expected = std::get<std::size_t>(length);
    // Six fixed bytes, four of head and two of port, plus the address. The shortest is an empty
    // name's lone length byte, 6 + 1 = 7; the longest a name of 255 bytes, 6 + 1 + 255 = 262.
    check(expected >= 7 && expected <= 6 + 1 + 255, "a reply is 7 to 262 bytes long");
    const auto* bound = std::get_if<BoundAddress>(&parsed);
    if (bound == nullptr) {
        // With the head accepted, a wrong number of bytes is the one ground left for a refusal.
        check(reply.size() != expected, "a reply of the announced length parses");
        return;
    }
    check(reply.size() == expected, "only a reply of the announced length parses");
    // High byte first: 0x1F and 0x90 give 8080. The size check above keeps both indexes inside the
    // reply.
    check(bound->port == (reply[expected - 2] << 8 | reply[expected - 1]),
          "the bound port is the reply's last two bytes");
    if (reply[3] == kDomainName) {
        check(bound->host.size() == reply[4], "a bound name is as long as announced");
    } else {
        // INET6_ADDRSTRLEN counts the terminating null, hence strictly less.
        check(!bound->host.empty() && bound->host.size() < INET6_ADDRSTRLEN,
              "a bound address is written as text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // An input of one byte still tests the empty reply.
    const ByteView reply(data + 1, size - 1);
    checkMethodSelection(reply, (data[0] & 1) != 0);
    checkAuthentication(reply);
    checkConnectReply(reply);
    return 0;
}
