/*
 * Works out which rows ↑ and ↓ step among and how rows of equal text are told apart. Each call
 * starts from the loaded study it is given and keeps nothing between calls. Patient, study and
 * series rows are read off a fresh tree_layout, so they follow the order of the tree; the other
 * kinds are counted from the study's own lists, with list positions as their indices. The ordinals
 * compare series descriptions over the whole study, and the badge is plain ImGui drawing.
 */
#include "app/tree/levels.hpp"

#include <unordered_map>

#include <fmt/format.h>
#include <imgui.h>

#include "app/tree/layout.hpp"
#include "app/widgets/widgets.hpp"
#include "base/overload.hpp"

namespace qrv::app::tree {

namespace {

// Walks the tree study by study and returns at the first level holding the series, so a series
// that is a member of two shown groups gets the rows of the first one. The groups of a study come
// before its modalities, because tree_layout leaves grouped series out of the modality lists.
std::vector<rename::RenameTarget> series_level(const loader::LoadedStudy& st, int ws, std::size_t focused) {
    std::vector<rename::RenameTarget> out;
    const SeriesIndex index(st.series);
    for (const auto& patient : tree_layout(st))
        for (const auto& study : patient.studies) {
            for (const std::size_t g : study.fourd_groups) {
                if (g >= st.fourd_groups.size()) continue;
                const auto resolved = index.resolve(st.fourd_groups[g]);
                bool holds = false;
                // An unresolved member is an empty optional, which equals no index, so it cannot
                // match the focused series; below it is skipped, as it has no series to step to.
                for (const auto& r : resolved) holds |= r == focused;
                if (!holds) continue;
                for (const auto& r : resolved)
                    if (r) out.push_back(rename::Series{ws, *r});
                return out;
            }
            for (const auto& [modality, list] : study.modalities)
                if (std::find(list.begin(), list.end(), focused) != list.end()) {
                    for (const std::size_t i : list) out.push_back(rename::Series{ws, i});
                    return out;
                }
        }
    return out;
}

}  // namespace

std::vector<rename::RenameTarget> tree_level_of(const loader::LoadedStudy& st, int ws,
                                                const rename::RenameTarget& focused) {
    using namespace rename;
    std::vector<RenameTarget> out;
    // The second argument only carries the row type and its value is ignored. This fits types that
    // start with the workspace and then the index; Set and Item hold more and are built by hand.
    auto every = [&]<class T>(std::size_t n, T) {
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(T{ws, i});
    };
    std::visit(Overload{[&](const Patient&) {
                            for (auto& p : tree_layout(st)) out.push_back(Patient{ws, std::move(p.key)});
                        },
                        [&](const Study&) {
                            for (auto& p : tree_layout(st))
                                for (auto& s : p.studies) out.push_back(Study{ws, std::move(s.key)});
                        },
                        [&](const Series& p) { out = series_level(st, ws, p.index); },
                        [&](const Set& p) {
                            const std::size_t n = p.seg ? st.seg_series.size() : st.structure_sets.size();
                            out.reserve(n);
                            for (std::size_t i = 0; i < n; ++i) out.push_back(Set{ws, i, p.seg});
                        },
                        [&](const Item& p) {
                            std::size_t n = 0;
                            // A set index past the end of its list leaves n at 0 and the level
                            // empty, so the focused row may name a set that is gone. p.seg decides
                            // which of the two lists p.set counts in.
                            if (p.seg && p.set < st.seg_series.size()) n = st.seg_series[p.set].segments.size();
                            if (!p.seg && p.set < st.structure_sets.size()) n = st.structure_sets[p.set].rois.size();
                            out.reserve(n);
                            for (std::size_t i = 0; i < n; ++i) out.push_back(Item{i, ws, p.set, p.seg});
                        },
                        [&](const Dose&) { every(st.doses.size(), Dose{}); },
                        [&](const Plan&) { every(st.plans.size(), Plan{}); },
                        [&](const Planar&) { every(st.planar_images.size(), Planar{}); },
                        [&](const Registration&) { every(st.registrations.size(), Registration{}); },
                        [&](const Record&) { every(st.records.size(), Record{}); },
                        [&](const Group&) {
                            // i stays the position in fourd_groups, so with group 1 of three
                            // dissolved the level is 0 and 2.
                            for (std::size_t i = 0; i < st.fourd_groups.size(); ++i)
                                if (!st.fourd_groups[i].dissolved) out.push_back(Group{ws, i});
                        }},
               focused);
    return out;
}

std::string name_ordinal(const loader::LoadedStudy& st, std::size_t index) {
    if (index >= st.series.size()) return {};
    const std::string& d = st.series[index].description;
    std::size_t before = 0;
    std::size_t total = 0;
    // Counts the whole list, not just the part before index, since the first of two equal series
    // needs a number too: with "CT", "MR", "CT" the results are " #0", empty and " #1".
    for (std::size_t i = 0; i < st.series.size(); ++i)
        if (st.series[i].description == d) {
            ++total;
            if (i < index) ++before;
        }
    return total < 2 ? std::string() : fmt::format(" #{}", before);
}

std::vector<std::string> name_ordinals(const loader::LoadedStudy& st) {
    // Totals need a full pass of their own before any text is made, as a first occurrence can't
    // tell that a later one follows. This takes two passes in place of one name_ordinal scan per
    // series. The keys are views into the descriptions in st, valid because the maps end with this
    // call.
    std::unordered_map<std::string_view, std::size_t> total;
    total.reserve(st.series.size());
    for (const auto& s : st.series) ++total[s.description];
    std::unordered_map<std::string_view, std::size_t> seen;
    std::vector<std::string> out(st.series.size());
    for (std::size_t i = 0; i < st.series.size(); ++i) {
        const std::string_view d = st.series[i].description;
        const std::size_t n = seen[d]++;
        if (total[d] >= 2) out[i] = fmt::format(" #{}", n);
    }
    return out;
}

void keyboard_badge(bool focused) {
    if (!focused) return;
    ImGui::SameLine();
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 2.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2.0f, 0.0f));
    // Hover and press get the resting button colour, so the mark doesn't react to the mouse; its
    // click result is ignored as well. The two colours and two style variables pushed here must
    // match the pop counts below.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::GetStyleColorVec4(ImGuiCol_Button));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImGui::GetStyleColorVec4(ImGuiCol_Button));
    ImGui::SmallButton("⌨##kbd");
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(2);
    widgets::tip(kKeyboardTip);
}

}  // namespace qrv::app::tree
