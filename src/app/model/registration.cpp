// The active registration's queries over the workspaces.
#include "app/model/registration.hpp"

#include <fmt/format.h>

namespace qrv::app {

// The workspace must be the one recorded for that side and must also display the registered
// series, so switching it to another series turns the overlay off until the registered one is
// active again.
bool ActiveRegistration::fusion_on_slot(int ws, Side side, const std::array<StudySlot, kWorkspaces>& slots) const {
    const int want = side == Side::Moving ? moving_slot : fixed_slot;
    const std::string& uid = side == Side::Moving ? moving_series : fixed_series;
    if (ws != want || ws < 0 || ws >= kWorkspaces) return false;
    const StudySlot& s = slots[static_cast<std::size_t>(ws)];
    if (!s.has_volume()) return false;
    // Guards the index on the next line, since a volume can be present without any series.
    if (s.study->active_series >= s.study->series.size()) return false;
    return s.study->series[s.study->active_series].series_instance_uid == uid;
}

std::pair<std::string, std::string> ActiveRegistration::describe(
    const std::array<StudySlot, kWorkspaces>& slots) const {
    auto label = [&](int ws, const std::string& uid) {
        // Stays "?" when the index is out of range, the workspace holds no study, or the series is
        // not among those loaded. A series at index 2 reads "3".
        std::string pos = "?";
        if (ws >= 0 && ws < kWorkspaces && slots[static_cast<std::size_t>(ws)].study) {
            const auto& series = slots[static_cast<std::size_t>(ws)].study->series;
            for (std::size_t i = 0; i < series.size(); ++i) {
                if (series[i].series_instance_uid == uid) {
                    pos = std::to_string(i + 1);
                    break;
                }
            }
        }
        return fmt::format("{} · {}", workspace_letter(ws), pos);
    };
    return {label(fixed_slot, fixed_series), label(moving_slot, moving_series)};
}

}  // namespace qrv::app
