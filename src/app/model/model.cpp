// The model's queries over its workspaces and recorded edits.
#include "app/model/model.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qrv::app {

std::vector<int> Model::open_slots() const { return app::open_slots(open); }

bool Model::any_volume() const { return app::any_volume(slots, open); }

// Counts open workspaces only, and three or four with a volume also pass.
bool Model::both_volumes() const {
    int n = 0;
    for (int i : open_slots())
        if (slots[static_cast<std::size_t>(i)].has_volume()) ++n;
    return n >= 2;
}

int Model::first_volume_slot() const { return app::first_volume_slot(slots, open); }

int Model::window_slot() const {
    // Clamped before it is used as an index: an `active_slot` of 7 reads the last workspace, a
    // negative one the first.
    const int active = std::clamp(active_slot, 0, kWorkspaces - 1);
    if (slots[static_cast<std::size_t>(active)].has_volume()) return active;
    for (int w : open_slots())
        if (slots[static_cast<std::size_t>(w)].has_volume()) return w;
    return -1;
}

bool Model::any_study() const {
    for (const auto& s : slots)
        if (s.study) return true;
    return false;
}

std::string Model::workspace_summary(int ws) const {
    if (ws < 0 || ws >= kWorkspaces) return "empty";
    const auto& st = slots[static_cast<std::size_t>(ws)].study;
    if (!st) return "empty";
    // The name comes from the first series, whichever one is active; a study without series reads
    // "unnamed patient · 0 series".
    std::string name = st->series.empty() ? std::string() : st->series.front().patient_name;
    if (name.empty()) name = "unnamed patient";
    return fmt::format("{} · {} series", name, st->series.size());
}

std::vector<int> Model::transfer_targets(std::optional<int> source) const {
    std::vector<int> out;
    for (int i = 0; i < kWorkspaces; ++i)
        if (i != source && (i == 0 || open[static_cast<std::size_t>(i)])) out.push_back(i);
    for (int i = 1; i < kWorkspaces; ++i)
        if (!open[static_cast<std::size_t>(i)]) {
            // One closed workspace is enough, so the search ends here.
            out.push_back(i);
            break;
        }
    return out;
}

const loader::LoadedStudy* study_of(const Model& model, int ws) { return study_of(model.slots, ws); }

}  // namespace qrv::app
