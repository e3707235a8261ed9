// An endpoint as error texts and the ledger write it: 127.0.0.1:1883, [::1]:1883.
#pragma once

#include <asio.hpp>
#include <string>

namespace fleet {

// Built by appending: GCC 12 at -O3 takes "[" + a temporary string for an overlapping copy.
inline std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    std::string text = address.is_v6() ? "[" : "";
    text += address.to_string();
    if (address.is_v6()) text += "]";
    text += ":";
    text += std::to_string(endpoint.port());
    return text;
}

}  // namespace fleet
