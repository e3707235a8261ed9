// Hands hostile messages to what the audit reads of the broker's deliveries: a topic claims a
// pad only when it is exactly one of the pad's two topics, a payload is known only by its own
// bytes, and a stranger's message goes to the ledger as one line of valid JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.h"
#include "model/audit_topics.h"
#include "pad/reports.h"
#include "record/ledger.h"

namespace {

constexpr std::uint64_t kFirstId = 0x02B7E4610000;
constexpr fleet::PadBlock kBlock{3, 500};

}  // namespace

// The topic is the bytes up to the first NUL, the payload the rest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = std::min(input.find('\0'), input.size());
    const std::string_view topic = input.substr(0, split);
    const std::string_view payload = input.substr(std::min(split + 1, input.size()));

    if (const auto owner = fleet::topicOwner(topic, kFirstId, kBlock)) {
        check(kBlock.contains(owner->pad), "a topic's pad is one of the block");
        const auto filters = fleet::auditFilters(kFirstId, {owner->pad, 1});
        check(filters.at(owner->online ? 1 : 0) == topic, "a pad's topic is its own filter");
    }
    if (const auto shared = pad::sharedPayloadOf(payload)) {
        check(*shared == payload, "a known payload is the bytes given");
    }
    fleet::Ledger ledger(std::chrono::microseconds(0));
    ledger.unmatched(std::nullopt, {}, topic, mqtt::Time(0), payload);
    const std::string line = ledger.take();
    check(!line.empty() && line.find('\n') == line.size() - 1, "a record is one line");
    check(nlohmann::json::accept(line), "a record is valid JSON");
    return 0;
}
