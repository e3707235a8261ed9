/*
 * Translates between pads and their report topics in both directions: auditFilters builds the
 * topics of a block, and topicOwner takes a received topic apart to find the pad it belongs to.
 * Both count device ids from firstDeviceId, so a topic maps back to its pad only when both are
 * given the same one.
 */
#include "model/audit_topics.h"

#include "model/device_ids.h"
#include "pad/reports.h"

namespace fleet {

std::optional<TopicOwner> topicOwner(std::string_view topic, std::uint64_t firstDeviceId,
                                     PadBlock block) {
    if (!topic.starts_with(pad::kTopicPrefix)) return std::nullopt;
    topic.remove_prefix(pad::kTopicPrefix.size());
    bool online = false;
    if (topic.ends_with(pad::kSensorTopicSuffix)) {
        topic.remove_suffix(pad::kSensorTopicSuffix.size());
    } else if (topic.ends_with(pad::kOnlineTopicSuffix)) {
        topic.remove_suffix(pad::kOnlineTopicSuffix.size());
        online = true;
    } else {
        return std::nullopt;
    }
    const auto id = parseDeviceId(topic);
    // Topics are case-sensitive: a pad's id is written in upper case.
    if (!id || deviceIdText(*id) != topic || *id < firstDeviceId) return std::nullopt;
    // The check above keeps this unsigned subtraction from wrapping: with a first id of 0x100, id
    // 0x105 is pad 5.
    const std::uint64_t pad = *id - firstDeviceId;
    if (!block.contains(pad)) return std::nullopt;
    return TopicOwner{static_cast<std::uint32_t>(pad), online};
}

std::vector<std::string> auditFilters(std::uint64_t firstDeviceId, PadBlock block) {
    std::vector<std::string> filters;
    filters.reserve(2 * static_cast<std::size_t>(block.count));
    for (std::uint32_t k = 0; k < block.count; ++k) {
        const std::string id = deviceIdText(firstDeviceId + block.first + k);
        filters.push_back(pad::sensorTopic(id));
        filters.push_back(pad::onlineTopic(id));
    }
    return filters;
}

}  // namespace fleet
