/*
 * Gives pad states their names and letters through tables indexed by the enumerator's value, so
 * both must follow the order of PadState.
 */
#include "model/fleet_view.h"

namespace fleet {

namespace {

constexpr std::array<std::string_view, kPadStates> kStateNames{"online", "trying",  "waiting",
                                                               "cut",    "stalled", "off"};

}  // namespace

std::string_view padStateName(PadState state) {
    return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<PadState> padStateNamed(std::string_view name) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        // The match is exact and case-sensitive: "cut" is index 3 and so PadState::Cut, while
        // "Cut" gives none.
        if (kStateNames[i] == name) return static_cast<PadState>(i);
    }
    return std::nullopt;
}

char padStateLetter(PadState state) {
    // Off is X: its initial is online's.
    static constexpr std::array<char, kPadStates> kLetters{'O', 'T', 'W', 'C', 'S', 'X'};
    return kLetters[static_cast<std::size_t>(state)];
}

}  // namespace fleet
