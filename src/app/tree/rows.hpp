// The rows of the data tree's image series: the object badges that name the RT objects drawn on a
// series, the row widget with its badges and keyboard mark, the focus frame of every tree row, the
// label suffixes of RT object rows, and the member rows of a 4D group.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/model/actions.hpp"
#include "app/tree/context.hpp"
#include "study/loader.hpp"

namespace qrv::app::tree {

// A three-letter object label and the Series Instance UID of the image series it belongs to.
struct Badge {
    const char* label = "";
    std::optional<std::string> series_uid;
    bool operator==(const Badge&) const = default;
};
// "RTS", "SEG", "RTD", "RTP" of a workspace's selected structure set, segmentation series, dose
// and plan; a UID only when its whole chain resolves to a non-empty UID.
std::array<Badge, 4> series_badges(const TreeCtx& ctx, int ws);
// The hover text of a badge label.
const char* badge_tip(std::string_view label);

// " ▶ {modality} {description}" of the image series an RT object references; " ▶ (any image of
// this frame)" for an empty UID, " ▶ (image series not loaded)" for one not loaded.
std::string series_suffix(const loader::LoadedStudy& study, std::string_view series_uid);
// " ▶ plan {label}" of a dose's plan; empty for an empty UID, " ▶ (plan not loaded)" otherwise.
std::string plan_suffix(const std::vector<rtplan::PlanInfo>& plans, std::string_view plan_uid);

// The slices of a series: its distinct slice positions, or its files when no header gave one.
std::size_t slice_count(const loader::SeriesInfo& s);
// "{✔ }{description or "series"}{ordinal} ({slices} sl.)": the text of a series row.
std::string series_row_text(const loader::SeriesInfo& s, std::string_view ordinal, bool ticked);
// The hover text of a series row.
std::string series_row_tip(const loader::SeriesInfo& s);

// "{role} - {description}{ordinal} ({slices} sl.)" rows of a 4D group's members that have a series
// in the workspace, in member order.
struct MemberRow {
    std::string label;
    std::size_t member = 0;
    std::size_t series = 0;
    std::string series_uid;
};
std::vector<MemberRow> member_rows(const fourd::FourDGroup& group,
                                   const std::vector<std::optional<std::size_t>>& resolved,
                                   const loader::LoadedStudy& study, const std::vector<std::string>& ordinals);

// A row label fitted to the room left on its line (through the glyph map): whole when it fits,
// else cut in the middle with an ellipsis, keeping its start and its end.
struct FittedLabel {
    std::string shown;
    bool cut = false;
};
FittedLabel fit_label(const std::string& text, float room);
// The same for the room left at the cursor.
FittedLabel fit_label(const std::string& text);
// A row's hover text: `tip`, after the whole label when the row shows it cut.
std::string fitted_tip(const FittedLabel& fitted, const std::string& text, const std::string& tip);

// What a clicked tree label reports.
struct RowResponse {
    bool clicked = false;    // primary click (or keyboard activation)
    bool secondary = false;  // secondary click
    bool hovered = false;
    ImVec2 min{};            // the label's rectangle
    ImVec2 max{};
    std::string shown;       // the label as drawn, when the row fitted it to its room
    bool cut = false;        // whether `shown` is the label cut to its room
};
// The row's selectable label, its badges and its keyboard mark on one line; the label records
// itself (widgets/rects.hpp) under `name` when one is given. A label wider than the room its
// badges leave is cut in the middle (the response says so).
RowResponse badged_series_row(const std::string& text, bool selected, const std::array<Badge, 4>& badges,
                              std::string_view series_uid, bool focused, std::string_view name = {});
// The label's response (its rectangle from the last item).
RowResponse label_response();
// The focus frame around the label when `target` is the focused row; a click of either
// button puts the target into `focus_out`.
void focus_row(const RowResponse& r, const rename::RenameTarget& target,
               const std::optional<rename::RenameTarget>& focused, std::optional<rename::RenameTarget>& focus_out);

}  // namespace qrv::app::tree
