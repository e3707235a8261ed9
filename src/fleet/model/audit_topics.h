// What the audit's subscriber asks the broker for and reads of what it is sent: the topics of
// the pads it audits, and the pad whose report a message's topic carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/shards.h"

namespace fleet {

struct TopicOwner {
    std::uint32_t pad = 0;  // fleet-wide number
    bool online = false;    // the online topic; else the sensor topic
    bool operator==(const TopicOwner&) const = default;
};

// The pad of `block` whose sensor or online topic `topic` is, exactly, pad k having device
// id `firstDeviceId` + k; none for any other topic.
std::optional<TopicOwner> topicOwner(std::string_view topic, std::uint64_t firstDeviceId,
                                     PadBlock block);

// The topic filters for the reports of the pads of `block`: each pad's two topics as they
// are, so that the broker sends the audit those pads' reports and nothing else.
std::vector<std::string> auditFilters(std::uint64_t firstDeviceId, PadBlock block);

}  // namespace fleet
