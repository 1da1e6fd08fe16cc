/*
 * Places a structure of one workspace into another by carrying its voxel mask through a rigid
 * offset or a typed matrix. The menu entry opens a fresh dialog, and the registered turn then
 * draws it once per frame and acts on the clicks after drawing. Picks are held as indexes into
 * candidate lists that are rebuilt on use, so they are checked against the current list before a
 * mask is fetched. The window computes an offset as a proposal for the matrix editor, while a
 * transfer measures its centroids again from the current masks. The dialog state ends with the
 * window, but the typed matrix stays.
 */
#include "app/windows/transfer_win.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/menu_entries.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "analysis/motion.hpp"
#include "app/reg/matrix_editor.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/windows/context.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/structure/tools/items.hpp"
#include "app/viewer/window_turns.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"
#include "app/windows/tool_rows.hpp"
#include "app/windows/transfer_state.hpp"
#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::app::transfer_win {

namespace {

// The typed matrix, which outlives the window.
TransferMatrix& matrix_of(const windows::Context& ctx) { return ctx.windows.tools.kept<TransferMatrix>(); }

// The window's state, open while set; kept among the tool windows' states by its type, as is its matrix.
std::optional<TransferDialog>& dialog_of(const windows::Context& ctx) {
    return ctx.windows.tools.kept<std::optional<TransferDialog>>();
}

}  // namespace

using geometry::Vec3;

namespace {

// Keeps the order of `combine_candidates`, so an index picked from these labels is also an index
// into the candidates that `mask_at` and `run_transfer` look up.
std::vector<std::string> labels_of(const windows::Context& app, int ws) {
    std::vector<std::string> out;
    for (auto& [ref, label] : editor::combine_candidates(app.model.slots, ws)) out.push_back(std::move(label));
    return out;
}

// Relies on a default matrix being the identity. The layout is row by row, so elements 3, 7 and 11
// are the last column, where a shift in millimetres belongs.
registration::Mat4 translation(const Vec3& t) {
    registration::Mat4 m;
    m.m[3] = t.x;
    m.m[7] = t.y;
    m.m[11] = t.z;
    return m;
}

// The index may be older than the list, since structures can go while the dialog is open. An index
// past the end gives nothing instead of reading outside the candidates.
std::optional<editor::ItemMask> mask_at(const windows::Context& app, int ws, std::optional<std::size_t> index) {
    if (!index) return std::nullopt;
    const auto c = editor::combine_candidates(app.model.slots, ws);
    if (*index >= c.size()) return std::nullopt;
    return editor::item_mask_grid(app.model.slots, ws, c[*index].first);
}

// The search in the open slots comes first, so a number that is not an open workspace never
// reaches the index into `slots`.
bool volume_ws(const windows::Context& app, int ws) {
    const auto open = app.model.open_slots();
    return std::find(open.begin(), open.end(), ws) != open.end() &&
           app.model.slots[static_cast<std::size_t>(ws)].has_volume();
}

// The result is in ascending order and leaves out the source, so its first entry can serve as the
// fallback destination.
std::vector<int> dest_choices(const windows::Context& app, int src) {
    std::vector<int> out;
    for (int w = 0; w < kWorkspaces; ++w)
        if (w != src && volume_ws(app, w)) out.push_back(w);
    return out;
}

}  // namespace

// With the labels "Lung", "Whole Heart" and "Herz" the result is 1, because the first match wins.
// No match leaves the reference unpicked.
std::optional<std::size_t> default_reference(std::span<const std::string> labels) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string l = text::lower(labels[i]);
        if (l.find("heart") != std::string::npos || l.find("herz") != std::string::npos) return i;
    }
    return std::nullopt;
}

// Walks the destination voxels and looks each one up in the source, so a finer destination grid
// gets no holes. The set voxels are boxed first, and just the part of the destination that this
// box lands on is visited.
std::vector<std::uint8_t> map_mask(std::span<const std::uint8_t> mask, const volume::Grid& src, const volume::Grid& dst,
                                   const registration::Transform3& transform) {
    std::vector<std::uint8_t> out(dst.voxel_count(), 0);
    const auto& sd = src.dims;
    // A mask that does not fit its grid gives an all-zero result, because the row pointers below
    // would otherwise read past its end.
    if (mask.size() != src.voxel_count() || out.empty()) return out;
    // The bounds start inverted, low at the dimensions and high at zero, so the first set voxel
    // replaces the low ones.
    std::array<std::size_t, 3> lo{sd[0], sd[1], sd[2]}, hi{0, 0, 0};
    bool any = false;
    for (std::size_t k = 0; k < sd[2]; ++k)
        for (std::size_t j = 0; j < sd[1]; ++j) {
            const std::uint8_t* row = mask.data() + (k * sd[1] + j) * sd[0];
            for (std::size_t i = 0; i < sd[0]; ++i)
                if (row[i]) {
                    any = true;
                    lo = {std::min(lo[0], i), std::min(lo[1], j), std::min(lo[2], k)};
                    hi = {std::max(hi[0], i), std::max(hi[1], j), std::max(hi[2], k)};
                }
        }
    if (!any) return out;
    std::array<double, 3> mn{HUGE_VAL, HUGE_VAL, HUGE_VAL}, mx{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    // The three bits of `c` pick the low or high end per axis: 5 is binary 101, which gives high
    // i, low j and high k. Every corner is needed, because a rotation can make any of them the
    // extreme one.
    for (int c = 0; c < 8; ++c) {
        const Vec3 p =
            src.position(static_cast<double>((c & 1) ? hi[0] : lo[0]), static_cast<double>((c & 2) ? hi[1] : lo[1]),
                         static_cast<double>((c & 4) ? hi[2] : lo[2]));
        const Vec3 q = dst.index_of(transform.map(p));
        const std::array<double, 3> v{q.x, q.y, q.z};
        for (int a = 0; a < 3; ++a) {
            mn[a] = std::min(mn[a], v[a]);
            mx[a] = std::max(mx[a], v[a]);
        }
    }
    std::array<std::size_t, 3> b0{}, b1{};
    for (int a = 0; a < 3; ++a) {
        const double top = static_cast<double>(dst.dims[a]) - 1.0;
        // Must come before the casts below, since converting an infinity or NaN to an integer is
        // undefined. Corners that come out as NaN fail the comparisons and leave the starting
        // infinities in place, so they end here too.
        if (!std::isfinite(mn[a]) || !std::isfinite(mx[a])) return out;
        // Widens the box by one voxel on both sides and keeps it in the grid. On an axis of 10
        // voxels, 3.4 to 7.2 becomes 2 to 9. A box wholly outside, say -20 to -5, shrinks to layer
        // 0, whose voxels are still tested one by one below.
        const double f = std::clamp(std::floor(mn[a]) - 1.0, 0.0, top);
        const double e = std::clamp(std::ceil(mx[a]) + 1.0, 0.0, top);
        b0[a] = static_cast<std::size_t>(f);
        b1[a] = static_cast<std::size_t>(e);
    }
    // Keeps the unsigned slice count on the next line from wrapping round.
    if (b0[2] > b1[2]) return out;
    // The work is split by destination slice. A task writes just the bytes of its own `k`, so
    // tasks share no output element and need no lock.
    par::for_each_index(b1[2] - b0[2] + 1, [&](std::size_t dk) {
        const std::size_t k = b0[2] + dk;
        for (std::size_t j = b0[1]; j <= b1[1]; ++j)
            for (std::size_t i = b0[0]; i <= b1[0]; ++i) {
                const Vec3 p = transform.unmap(
                    dst.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)));
                const Vec3 s = src.index_of(p);
                // Rounding picks the nearest source voxel: -0.4 becomes -0 and counts as voxel 0,
                // while -0.5 becomes -1 and is skipped.
                const double x = std::round(s.x), y = std::round(s.y), z = std::round(s.z);
                // Written as a negated test so that NaN is skipped as well, before the casts to
                // unsigned indexes.
                if (!(x >= 0.0 && y >= 0.0 && z >= 0.0)) continue;
                if (x >= static_cast<double>(sd[0]) || y >= static_cast<double>(sd[1]) ||
                    z >= static_cast<double>(sd[2]))
                    continue;
                const auto si = static_cast<std::size_t>(x), sj = static_cast<std::size_t>(y),
                           sk = static_cast<std::size_t>(z);
                if (mask[(sk * sd[1] + sj) * sd[0] + si]) out[(k * dst.dims[1] + j) * dst.dims[0] + i] = 1;
            }
    });
    return out;
}

// With no other workspace open the destination stays 0, equal to the source. `transfer_window`
// settles that in its next turn, by choosing another destination or closing the dialog.
void open_transfer_dialog(const windows::Context& app) {
    TransferDialog d;
    d.src_ws = 0;
    for (int w = 1; w < kWorkspaces; ++w)
        if (app.model.open[static_cast<std::size_t>(w)]) {
            d.dst_ws = w;
            break;
        }
    d.src_ref = default_reference(labels_of(app, d.src_ws));
    d.dst_ref = default_reference(labels_of(app, d.dst_ws));
    dialog_of(app) = std::move(d);
}

void transfer_status(const windows::Context& app, std::string text) {
    if (dialog_of(app)) dialog_of(app)->status = std::move(text);
}

// The target is cleared because its index belongs to the old source list, and the references are
// chosen anew for the same reason. The offset needs no reset: going from 0 to 1 has the key part
// 1, the reverse has 4, so the next frame computes it again. The typed matrix is left as it is.
void swap_direction(const windows::Context& app) {
    if (!dialog_of(app)) return;
    TransferDialog& d = *dialog_of(app);
    std::swap(d.src_ws, d.dst_ws);
    d.target.reset();
    d.status.reset();
    d.src_ref = default_reference(labels_of(app, d.src_ws));
    d.dst_ref = default_reference(labels_of(app, d.dst_ws));
}

// Checks the picks in order and puts the first refusal in the status line, so nothing is filed
// until every check has passed. Masks are fetched at the click, which catches a structure removed
// or emptied since it was picked.
void run_transfer(const windows::Context& app) {
    if (!dialog_of(app)) return;
    TransferDialog& d = *dialog_of(app);
    if (d.src_ws == d.dst_ws) return transfer_status(app, "Pick the workspace it should land in first.");
    const auto src_list = editor::combine_candidates(app.model.slots, d.src_ws);
    if (!d.target || *d.target >= src_list.size()) return transfer_status(app, "Pick the target structure first.");
    const auto target = editor::item_mask_grid(app.model.slots, d.src_ws, src_list[*d.target].first);
    if (!target) return transfer_status(app, "The target structure is gone or empty.");
    registration::Transform3 transform;
    std::string name, relation;
    // With the matrix in use, the reference picks are neither checked nor read.
    if (matrix_of(app).use) {
        transform = registration::Transform3::of_matrix(matrix_of(app).matrix);
        name = fmt::format("{} (matrix)", target->name);
        relation = "placed by the matrix typed into the window";
    } else {
        const auto dst_list = editor::combine_candidates(app.model.slots, d.dst_ws);
        if (!d.src_ref || *d.src_ref >= src_list.size() || !d.dst_ref || *d.dst_ref >= dst_list.size())
            return transfer_status(app,
                                   "Pick both reference structures first, or type a transform matrix in and tick 'Use "
                                   "this matrix'.");
        const auto sref = editor::item_mask_grid(app.model.slots, d.src_ws, src_list[*d.src_ref].first);
        const auto dref = editor::item_mask_grid(app.model.slots, d.dst_ws, dst_list[*d.dst_ref].first);
        if (!sref || !dref) return transfer_status(app, "One of the reference structures is gone or empty.");
        const auto ct = motion::centroid_mm(target->mask, target->grid);
        const auto cs = motion::centroid_mm(sref->mask, sref->grid);
        const auto cd = motion::centroid_mm(dref->mask, dref->grid);
        if (!ct || !cs || !cd) return transfer_status(app, "One of the structures has no voxels.");
        // Moving by the difference of the reference centroids keeps the target's offset from its
        // reference. With the source reference at (10, 20, 30) and the destination one at (15, 20,
        // 25) the shift is (5, 0, -5), so a target at (40, 0, 0) lands at (45, 0, -5). It is (30,
        // -20, -30) from its reference before and after.
        transform = registration::Transform3::of_matrix(translation(*cd - *cs));
        name = fmt::format("{} @ {}", target->name, dref->name);
        const Vec3 off = *ct - *cs;
        relation =
            fmt::format("offset from {}: RL {:+.1f} · AP {:+.1f} · SI {:+.1f} mm", sref->name, off.x, off.y, off.z);
    }
    // Guards the index into `slots` on the next line. Matrix mode gets here without having looked
    // at the destination's candidates.
    if (d.dst_ws < 0 || d.dst_ws >= kWorkspaces) throw std::logic_error("transfer destination");
    const StudySlot& dst = app.model.slots[static_cast<std::size_t>(d.dst_ws)];
    if (!dst.study) return;
    const volume::Grid grid = dst.study->volume->grid();
    const auto moved = map_mask(target->mask, target->grid, grid, transform);
    const char letter = workspace_letter(d.dst_ws);
    // Stops before filing, so a target that misses the destination grid leaves no empty segment
    // behind.
    if (std::none_of(moved.begin(), moved.end(), [](std::uint8_t v) { return v != 0; }))
        return transfer_status(
            app, fmt::format("'{}' lands outside workspace {}'s displayed volume - nothing to store.", name, letter));
    // Measured on the destination grid, so it can differ from the source volume through resampling
    // or where the target is cut off at the edge.
    const double cm3 = motion::volume_cm3(moved, grid);
    if (!editor::add_colored_segmentation(app.calls.host().editing(), d.dst_ws, name, target->colour, grid.dims, moved))
        return transfer_status(
            app, fmt::format("'{}' could not be stored in workspace {} - nothing was stored.", name, letter));
    transfer_status(app, fmt::format("'{}' stored in workspace {} - {}, {:.2f} cm³.", name, letter, relation, cm3));
}

// Clicks are gathered as flags while the widgets are drawn and carried out after the window has
// ended, so the dialog is not swapped or destroyed while the drawing code still uses it.
void transfer_window(const windows::Context& app) {
    if (!dialog_of(app)) return;
    TransferDialog& d = *dialog_of(app);
    const auto choices = dest_choices(app, d.src_ws);
    // Closes the dialog by itself once the source volume has gone or no other workspace has one.
    // `d` refers into the optional, so the function must return right after the reset.
    if (!volume_ws(app, d.src_ws) || choices.empty()) {
        dialog_of(app).reset();
        return;
    }
    app.dialogs.drawn.emplace_back("transfer");
    // The chosen destination may have closed since the last frame, or have been equal to the
    // source from the start.
    if (std::find(choices.begin(), choices.end(), d.dst_ws) == choices.end()) d.dst_ws = choices.front();
    const auto src_labels = labels_of(app, d.src_ws);
    auto dst_labels = labels_of(app, d.dst_ws);
    // Centroids mean a pass over whole masks, so they are taken again only when a pick or a
    // workspace changes. The workspace pair is packed into one number: source 2 and destination 1
    // give 9.
    const auto key = std::tuple{d.src_ref, d.src_ws * 4 + d.dst_ws, d.dst_ref};
    if (!d.offset_key || *d.offset_key != key) {
        d.offset.reset();
        const auto s = mask_at(app, d.src_ws, d.src_ref);
        const auto t = mask_at(app, d.dst_ws, d.dst_ref);
        if (s && t) {
            const auto cs = motion::centroid_mm(s->mask, s->grid);
            const auto cd = motion::centroid_mm(t->mask, t->grid);
            if (cs && cd) d.offset = translation(*cd - *cs);
        }
        // Stored even when no offset came out, so an unusable pair of picks is not tried again
        // every frame.
        d.offset_key = key;
    }
    TransferMatrix& tm = matrix_of(app);
    bool swap = false, transfer = false, close = false, open = true;
    const char src_letter = workspace_letter(d.src_ws);
    detach::tool_window(
        *ImGui::GetCurrentContext(), "transfer", "◎ Transfer by relationship", open,
        detach::Options{ImVec2(420.0f, 0.0f), true}, [&] {
            ImGui::PushTextWrapPos(0.0f);
            widgets::text(
                fmt::format("Place a structure of workspace {} into workspace {} at the same offset from a reference "
                            "structure (e.g. "
                            "the heart) - the target-reference relationship travels, not the image registration.",
                            src_letter, workspace_letter(d.dst_ws)));
            ImGui::PopTextWrapPos();
            if (choices.size() >= 2) {
                ImGui::TextUnformatted("Into workspace:");
                for (int w : choices) {
                    ImGui::SameLine();
                    const std::string l(1, workspace_letter(w));
                    // A click on the workspace already chosen does nothing, which keeps the picked
                    // reference and the status.
                    if (ImGui::Selectable(l.c_str(), d.dst_ws == w, 0, ImVec2(18.0f, 0.0f)) && d.dst_ws != w) {
                        d.dst_ws = w;
                        d.dst_ref.reset();
                        d.status.reset();
                        // Reloaded at once, because the destination picker further down in this
                        // same frame must offer the new workspace's structures.
                        dst_labels = labels_of(app, w);
                    }
                }
            }
            tool_rows::gap(4.0f);
            ImGui::TextUnformatted(fmt::format("Target ({})", src_letter).c_str());
            ImGui::SameLine();
            widgets::index_picker("tr_target", d.target, src_labels);
            // The flag is read again at `EndDisabled` and changes only after that, in the matrix
            // editor below, so the two calls stay paired.
            if (tm.use) ImGui::BeginDisabled();
            ImGui::TextUnformatted(fmt::format("Reference in {}", src_letter).c_str());
            ImGui::SameLine();
            widgets::index_picker("tr_src_ref", d.src_ref, src_labels);
            ImGui::TextUnformatted(fmt::format("Reference in {}", workspace_letter(d.dst_ws)).c_str());
            ImGui::SameLine();
            widgets::index_picker("tr_dst_ref", d.dst_ref, dst_labels);
            if (tm.use) ImGui::EndDisabled();
            swap = tool_rows::button(app, "transfer", fmt::format("Swap direction (to workspace {})", src_letter));
            tool_rows::gap(4.0f);
        // The shared matrix editor, with the reference offset as its proposal.
            reg::MatrixEdit edit{tm.matrix, tm.use};
            reg::matrix_editor(reg::MatrixUi{app.item_rects, app.shell}, "transfer_matrix", edit, d.offset);
            // Written back to the kept matrix, so that the edit outlasts this frame and the
            // dialog.
            tm.matrix = edit.matrix;
            tm.use = edit.use_matrix;
            if (tm.use)
                widgets::weak_text(
                    "The target is placed through these numbers instead of by its offset from the reference "
                    "structures.");
            tool_rows::gap(4.0f);
            if (d.status) widgets::text(*d.status);
            transfer = tool_rows::button(app, "transfer", "▶ Transfer");
            ImGui::SameLine();
            close = tool_rows::button(app, "transfer", "Close");
        });
    // Closing comes last because it destroys the dialog that the two requests before it work on.
    if (swap && dialog_of(app)) swap_direction(app);
    if (transfer && dialog_of(app)) run_transfer(app);
    if (close || !open) dialog_of(app).reset();
}

}  // namespace qrv::app::transfer_win

// The Tools menu's entry that opens the window.
namespace qrv::app {
namespace {
// Registered by constructing this object while the program starts. The entry depends on
// `both_volumes`, and choosing it replaces an open dialog with a fresh one.
const windows::MenuEntry transfer_menu{
    windows::MenuRow{"Tools", 110, "◎ Transfer by relationship",
                     "Place a structure into the other workspace at the same offset from a reference "
                     "structure (e.g. the heart) - the target-reference relationship travels, not a "
                     "registration",
                     [](const windows::Context& c) { return c.model.both_volumes(); },
                     [](const windows::Context& c) { transfer_win::open_transfer_dialog(c); }}};
}  // namespace
}  // namespace qrv::app

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
// The id is the one the window adds to the drawn list, and 140 is its place among the windows. The
// turn runs even with the dialog closed and then returns at once.
const windows::Turn transfer_turn_row{"transfer", 140, &transfer_win::transfer_window};
}  // namespace
}  // namespace qrv::app
