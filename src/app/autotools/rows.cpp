// The rows the tool forms share, the workspace queries behind them and the phase inputs of a run
// over a 4D group.
#include <algorithm>
#include <cctype>
#include <functional>

#include <fmt/format.h>
#include <imgui.h>

#include "analysis/select.hpp"
#include "app/autotools/autotools.hpp"
#include "app/playback/play.hpp"
#include "app/playback/sections_internal.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "base/text.hpp"
#include "store/settings.hpp"

namespace qrv::app::seg_engines {

// Each entry's position is the set's index in the study, which is how output_rows stores the
// chosen target, so no set may be skipped or reordered here. A set without a label is listed by
// its file name. A workspace out of range, or one without a study, gives an empty list.
std::vector<std::string> structure_set_labels(const Slots& slots, int ws) {
    std::vector<std::string> out;
    if (ws < 0 || ws >= kWorkspaces) return out;
    const StudySlot& s = slots[static_cast<std::size_t>(ws)];
    if (!s.study) return out;
    for (const auto& set : s.study->structure_sets) out.push_back(set.label.empty() ? set.file_name : set.label);
    return out;
}

// Joins the root that the setting resolves to with the engine's folder name, the same layout that
// models_dir_row shows to the user.
std::filesystem::path engine_models_dir(std::string_view setting, models::Engine engine) {
    return models::root_from_setting(setting) / std::string(models::folder_of(engine));
}

// Pairs the group's name with one input per phase, in the order phases_of returns them. The
// displayed phase carries the volume already in memory; the others leave `volume` null, which
// makes run_on_phases load them from their series.
Result<std::pair<std::string, std::vector<PhaseInput>>> phase_inputs(const Slots& slots, int ws) {
    // The range test must come first, since it guards the slot lookup. The clamp serves the
    // message alone: workspace_letter gets a valid index even when `ws` is not one.
    if (ws < 0 || ws >= kWorkspaces || !slots[static_cast<std::size_t>(ws)].study)
        return fail("no study in workspace {}", workspace_letter(std::clamp(ws, 0, kWorkspaces - 1)));
    const StudySlot& s = slots[static_cast<std::size_t>(ws)];
    const loader::LoadedStudy& st = *s.study;
    const auto list = play::fourd_phases(slots, ws);
    if (!list) return fail("the displayed series is not a phase of a 4D group");
    // The group is looked up again by name, and a dissolved group of the same name does not count
    // as a match.
    const auto g = std::find_if(st.fourd_groups.begin(), st.fourd_groups.end(),
                                [&](const fourd::FourDGroup& x) { return x.name == list->group && !x.dissolved; });
    if (g == st.fourd_groups.end()) return fail("the 4D group '{}' is gone", list->group);
    // An active index past the end leaves this empty. The emptiness test in the loop then keeps a
    // series with a blank UID from being taken for the displayed one.
    const std::string shown =
        st.active_series < st.series.size() ? st.series[st.active_series].series_instance_uid : std::string();
    auto phases = workflow::phases_of(*g, st.series);
    if (!phases) return std::unexpected(std::move(phases.error()));
    std::vector<PhaseInput> inputs;
    inputs.reserve(phases->size());
    for (auto& [label, series] : *phases) {
        PhaseInput in;
        // This comparison reads the series UID, so it has to run before the series is moved into
        // the input.
        if (!shown.empty() && series.series_instance_uid == shown) in.volume = st.volume;
        in.series = std::move(series);
        in.label = std::move(label);
        inputs.push_back(std::move(in));
    }
    return std::pair{list->group, std::move(inputs)};
}

// The return value and `out` are read together: true with `out` empty means run on the displayed
// volume, true with `out` filled means run on those phases, and false means stop, with the reason
// already in `status`.
bool resolve_phases(const Slots& slots, std::optional<std::string>& status, int ws, bool every_phase,
                    std::optional<std::pair<std::string, std::vector<PhaseInput>>>& out) {
    // Cleared first, so that a failed or single-volume call cannot leave phases from an earlier
    // one behind.
    out.reset();
    if (!every_phase) return true;
    auto in = phase_inputs(slots, ws);
    if (!in) {
        status = fmt::format("{:#}", in.error());
        return false;
    }
    out = std::move(*in);
    return true;
}

// Removes a trailing phase count so that scope_row can add its own: "Cardiac (10 phases)" becomes
// "Cardiac". Other bracketed endings stay, so "Chest (gated)" comes back whole, apart from the
// trimming.
std::string strip_phase_count(std::string_view group) {
    std::string g(text::trim(group));
    if (g.empty() || g.back() != ')') return g;
    const auto open = g.rfind(" (");
    if (open == std::string::npos) return g;
    // The 3 covers the two characters of " (" and the closing bracket. For "Cardiac (10 phases)",
    // 19 characters with the bracket at 7, that takes 9 characters from position 9: "10 phases".
    const std::string inner = g.substr(open + 2, g.size() - open - 3);
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold in UTF-8 text.
    if (inner.empty() || !std::isdigit(static_cast<unsigned char>(inner[0])) ||
        inner.find("phase") == std::string::npos)
        return g;
    return g.substr(0, open);
}

namespace {

// The whole label, with its "##" suffix, also goes into the name the button is registered under,
// so changing a label changes that name too.
void radio(const char* label, bool active, std::string_view tip, const std::function<void()>& on) {
    if (widgets::radio_button(label, active, fmt::format("rows/{}", label))) on();
    if (!tip.empty()) widgets::tip(tip);
}

}  // namespace

void device_row(nn::device::DevicePref& pref) {
    using nn::device::DevicePref;
    ImGui::TextUnformatted("Compute:");
    ImGui::SameLine();
    radio("Auto##dev", pref == DevicePref::Auto, "Use the GPU when one is available, else the CPU",
          [&] { pref = DevicePref::Auto; });
    ImGui::SameLine();
    radio("GPU##dev", pref == DevicePref::Gpu, "Any GPU via Vulkan (Vulkan / DX12 / Metal) - no CUDA needed",
          [&] { pref = DevicePref::Gpu; });
    ImGui::SameLine();
    radio("CPU##dev", pref == DevicePref::Cpu, "Every core, no GPU", [&] { pref = DevicePref::Cpu; });
}

// Edits `o` in place. The structure set choice is drawn only when contours are wanted and a single
// series is run, because a run over phases picks its set on each phase.
void output_rows(ToolOutput& o, const std::vector<std::string>& labels, bool every_phase, std::string_view hint) {
    ImGui::TextUnformatted("Output:");
    ImGui::SameLine();
    radio("segments##out", o.output == kSegments,
          "Editable voxel masks in a segmentation series bound to the image series - what the brush and the segment "
          "tools work on. Exports as DICOM SEG.",
          [&] { o.output = kSegments; });
    ImGui::SameLine();
    radio("RT structures##out", o.output == kStructures,
          "Contours in an RT structure set, and no segments. What a planning system reads; rides the RTSTRUCT export.",
          [&] { o.output = kStructures; });
    ImGui::SameLine();
    radio("both##out", o.output == kBoth, "The segments, and contours made from them.", [&] { o.output = kBoth; });
    if (o.output == kSegments) return;
    if (every_phase) {
        widgets::weak_text(
            "Contours go to the structure set drawn on each phase, or to a new set per phase when a phase has none.");
        return;
    }
    // The list may have shrunk or belong to another workspace since the choice was made. Dropping
    // a stale index here keeps the lookup of the shown label within bounds.
    if (o.target_set && *o.target_set >= labels.size()) o.target_set.reset();
    ImGui::TextUnformatted("Structure set:");
    ImGui::SameLine();
    const std::string shown = o.target_set ? labels[*o.target_set] : std::string("➕ new structure set");
    ImGui::SetNextItemWidth(180.0f);
    if (ImGui::BeginCombo("##tool_out_set", glyphs::map(shown).c_str())) {
        if (ImGui::Selectable(glyphs::map("➕ new structure set").c_str(), !o.target_set)) o.target_set.reset();
        // The index in the "##set" suffix gives each row its own ImGui ID, so two sets with the
        // same label remain separately selectable.
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (ImGui::Selectable(fmt::format("{}##set{}", glyphs::map(fmt::format("▣ {}", labels[i])), i).c_str(),
                                  o.target_set == i))
                o.target_set = i;
        ImGui::EndCombo();
    }
    if (!o.target_set) {
        ImGui::SameLine();
        ImGui::TextUnformatted("named");
        ImGui::SameLine();
        windows::detail::input_text("##tool_out_name", o.set_name, hint, 140.0f);
    }
}

// Without a group the flag is forced off, not just hidden, so a choice made earlier on a 4D series
// cannot carry over to a plain one.
void scope_row(bool& every_phase, const std::optional<std::pair<std::string, std::size_t>>& group) {
    if (!group) {
        every_phase = false;
        return;
    }
    ImGui::TextUnformatted("Run on:");
    ImGui::SameLine();
    if (ImGui::RadioButton("the displayed series##scope", !every_phase)) every_phase = false;
    ImGui::SameLine();
    const std::string all =
        fmt::format("every phase of {} ({})##scope", strip_phase_count(group->first), group->second);
    if (ImGui::RadioButton(glyphs::map(all).c_str(), every_phase)) every_phase = true;
    widgets::tip(
        "Loads each phase in turn and runs the same tool on it. What it finds is filed on that phase - a segmentation "
        "series or a structure set of its own - under the same structure names on every phase, so the phases can be "
        "compared, played and propagated as one.");
}

// Returns true on the frame the folder button is clicked. Opening the dialog is left to the
// caller.
bool models_root_row(std::string& setting) {
    ImGui::TextUnformatted("Model folder:");
    ImGui::SameLine();
    windows::detail::input_text("##models_root", setting, "", 160.0f);
    widgets::tip(fmt::format("Root folder of all downloaded weights; blank means the default, {}",
                             text::lossy_utf8(settings::data_dir() / "models")));
    ImGui::SameLine();
    return widgets::tip_button("📁##models_root", "Choose the model folder");
}

bool models_dir_row(std::string& setting, models::Engine engine) {
    const bool clicked = models_root_row(setting);
    widgets::weak_text(fmt::format("This engine's files go to {}/{}/", "models", models::folder_of(engine)));
    return clicked;
}

// Both colour calls depend on the same `warn`, which keeps ImGui's style stack balanced. A wrap
// position of 0 wraps the line at the edge of the window's content.
void licence_line(std::string_view text, bool warn, std::string_view name) {
    const std::string line = fmt::format("{} {}", text, "Research / QA use - not a medical device.");
    if (warn) ImGui::PushStyleColor(ImGuiCol_Text, sections::amber());
    ImGui::PushTextWrapPos(0.0f);
    widgets::text(line, name);
    ImGui::PopTextWrapPos();
    if (warn) ImGui::PopStyleColor();
}

}  // namespace qrv::app::seg_engines
