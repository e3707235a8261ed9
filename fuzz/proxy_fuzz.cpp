// Matches a hostile host against a hostile bypass list: the input's first line is the host,
// the rest the list. The list must match exactly when one of its entries does alone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view host = input.substr(0, newline);
    const std::string_view list =
        newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

    check(!mqtt::bypassesProxy(host, ""), "an empty list matches nothing");
    bool anyEntry = false;
    std::string_view rest = list;
    for (;;) {
        const std::size_t comma = rest.find(',');
        anyEntry = mqtt::bypassesProxy(host, rest.substr(0, comma)) || anyEntry;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    check(mqtt::bypassesProxy(host, list) == anyEntry,
          "a list matches exactly when one of its entries does");
    return 0;
}
