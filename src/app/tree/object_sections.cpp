/*
 * Draws a workspace's planar images, spatial registrations, treatment records and warnings as
 * sections of the data tree, each skipped when its list is empty. The text functions at the top
 * only build strings; the sections draw them and mark each drawn text under a name starting with
 * "tree" and the workspace letter. Clicks are gathered in locals while the rows are drawn and take
 * effect after the loops, so the lists being walked do not change underneath them.
 * workspace_object_sections is the entry point and fixes the order from top to bottom.
 */
#include "app/tree/object_sections.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <imgui.h>

#include "app/reg/external.hpp"
#include "app/reg/state.hpp"
#include "app/tree/dose_section.hpp"
#include "app/tree/grid.hpp"
#include "app/tree/node.hpp"
#include "app/tree/object_rows.hpp"
#include "app/tree/rows.hpp"
#include "app/tree/unmatched.hpp"
#include "app/widgets/flow.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tree {

namespace {

// Degrees per radian (180/π); rigid parameters hold their rotations in radians.
constexpr double kDegrees = 57.29577951308232;

// Scales 0 to 255 channels to ImGui's 0 to 1 with full opacity, for example 240 to about 0.94.
ImVec4 colour_of(const std::array<int, 3>& c) {
    return ImVec4(static_cast<float>(c[0]) / 255.0f, static_cast<float>(c[1]) / 255.0f,
                  static_cast<float>(c[2]) / 255.0f, 1.0f);
}

// True only when the study has a volume with at least one voxel along each axis. It decides
// whether the planar node starts open and which workspaces the registration buttons offer.
bool full_volume(const StudySlot& s) {
    if (!s.study || !s.study->volume) return false;
    const auto& d = s.study->volume->dims;
    return d[0] > 0 && d[1] > 0 && d[2] > 0;
}

// Negative zero printed as zero.
double plain(double v) { return v + 0.0; }

}  // namespace

// ---- texts ----

std::string short_uid(const std::string& uid) { return "…" + tail(uid); }

// The first workspace whose frame of reference equals `uid` gives the tag, for example " (= B)";
// no match gives an empty string. Frames without a UID are left out of the list by
// reg_objects_section, so an empty `uid` gets no tag.
std::string workspace_tag(const std::vector<std::pair<int, std::string>>& frames, const std::string& uid) {
    for (const auto& [ws, frame] : frames)
        if (frame == uid) return fmt::format(" (= {})", workspace_letter(ws));
    return {};
}

std::vector<std::string> matrix_item_lines(const extras::RegMatrixItem& item, std::size_t k,
                                           const std::string& registered_frame,
                                           const std::vector<std::pair<int, std::string>>& frames) {
    if (item.identity) return {fmt::format("· item {}: identity ({})", k, item.matrix_type)};
    std::vector<std::string> out{fmt::format("· item {}: {}", k, item.matrix_type)};
    const auto& m = item.matrix;
    // The matrix is stored row by row with four values each, so r = 1 reads m[4] to m[7]: three
    // rotation terms, then the translation. The fourth row is not printed.
    for (std::size_t r = 0; r < 3; ++r)
        out.push_back(fmt::format("  [{:7.3f} {:7.3f} {:7.3f} {:8.2f}]", plain(m[4 * r]), plain(m[4 * r + 1]),
                                  plain(m[4 * r + 2]), plain(m[4 * r + 3])));
    out.push_back(fmt::format("  maps FoR {}{} ▶ {}{}", short_uid(item.frame_of_reference_uid),
                              workspace_tag(frames, item.frame_of_reference_uid), short_uid(registered_frame),
                              workspace_tag(frames, registered_frame)));
    return out;
}

// Parameters 0 to 2 are rotations in radians and 3 to 5 translations in mm, so they are printed in
// swapped order. A p[0] of 0.1 appears as 5.73°. An empty `rigid` means the matrix could not be
// read as a rigid transform, and the caller then draws no buttons.
std::string rigid_line(const std::optional<registration::RigidTransform>& rigid, bool inverted) {
    if (!rigid) return "  (matrix is not a pure rigid transform - cannot apply)";
    const auto& p = rigid->params;
    return fmt::format("  t = ({:.1f}, {:.1f}, {:.1f}) mm  r = ({:.2f}, {:.2f}, {:.2f})°{}", plain(p[3]), plain(p[4]),
                       plain(p[5]), plain(p[0] * kDegrees), plain(p[1] * kDegrees), plain(p[2] * kDegrees),
                       inverted ? "  (inverted)" : "");
}

// Compares the workspace matching the grid's frame with the one a button would use as fixed. The
// result is only advice: grid_row keeps the button enabled in all three cases.
std::string grid_button_tip(std::optional<int> grid_ws, int fixed) {
    if (!grid_ws)
        return "Neither loaded workspace matches the grid's frame of reference - check that this is the right pair";
    if (*grid_ws == fixed)
        return "The grid's own frame of reference matches this workspace - this is the direction the file means";
    return "The grid's frame of reference matches the *other* workspace; applying it this way round inverts what the "
           "file says";
}

// Optional parts are appended only when present, each after two spaces, so fraction 3 of an ion
// record adds "  [ion]  fx 3" to the label.
std::string record_summary(const extras::TreatRecord& r) {
    std::string s = r.label;
    if (r.ion) s += "  [ion]";
    if (r.fraction) s += fmt::format("  fx {}", *r.fraction);
    if (!r.date.empty()) s += fmt::format("  {}", r.date);
    return s;
}

// Cells in the order of the titles in records_section; a missing value becomes "-".
std::array<std::string, 5> record_cells(const extras::RecordBeam& b) {
    auto mu = [](const std::optional<double>& v) { return v ? fmt::format("{:.1f}", *v) : std::string("-"); };
    std::string delta = "-";
    // The deviation is a percentage of the specified value: 200 specified and 190 delivered give
    // (190 - 200) * 100 / 200 = "-5.0". A missing value, or a specified one of practically zero,
    // leaves "-" and avoids the division.
    if (b.specified_meterset && b.delivered_meterset && *b.specified_meterset > 1e-9)
        delta = fmt::format("{:+.1f}", (*b.delivered_meterset - *b.specified_meterset) * 100.0 / *b.specified_meterset);
    return {b.name, mu(b.specified_meterset), mu(b.delivered_meterset), std::move(delta),
            b.termination_status.empty() ? std::string("-") : b.termination_status};
}

// "-" is what record_cells writes for an empty status, so a missing status is not coloured. The
// comparison is exact; a different spelling or case of NORMAL counts as abnormal.
bool abnormal_status(const std::string& cell) { return cell != "NORMAL" && cell != "-"; }

// ---- sections ----

void planar_section(const TreeCtx& ctx, int ws) {
    StudySlot& slot = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!slot.study || slot.study->planar_images.empty()) return;
    const loader::LoadedStudy& st = *slot.study;
    const char letter = workspace_letter(ws);
    // The ticks have no state of their own. They are rebuilt each frame from the window list, so
    // closing a window elsewhere also clears its tick.
    std::vector<std::size_t> open;
    for (const PlanarWindow& w : ctx.planar_windows)
        if (w.workspace == ws && w.open) open.push_back(w.image);
    std::optional<std::size_t> open_request;
    std::optional<std::size_t> close_request;
    const std::optional<rename::RenameTarget> focused = ctx.tree_focus;
    ObjectOutputs out;

    const std::string title = fmt::format("Planar images ({})", st.planar_images.size());
    // Without a usable volume the node starts open, which shows the images at once in a study that
    // has little else to display. This is only the default until a state is stored.
    const RowResponse head = wrapped_node(fmt::format("planar/{}", ws), !full_volume(slot), title, [&] {
        for (std::size_t i = 0; i < st.planar_images.size(); ++i) {
            const auto& img = st.planar_images[i];
            const rename::RenameTarget target = rename::Planar{ws, i};
            ImGui::PushID(static_cast<int>(i));
            const std::string modality = fmt::format("[{}]", img.modality);
            widgets::weak_text(modality);
            mark(ctx, fmt::format("tree {} planar modality {}", letter, i), modality, true);
            ImGui::SameLine();
            // Checkbox flips this local copy; the window list changes after the loop through one
            // of the two requests.
            bool ticked = std::find(open.begin(), open.end(), i) != open.end();
            const bool toggled = ImGui::Checkbox(glyphs::map(img.label).c_str(), &ticked);
            const RowResponse r = label_response();
            mark(ctx, fmt::format("tree {} planar tick {}", letter, i), img.label);
            focus_row(r, target, focused, out.focus);
            if (toggled) {
                if (ticked) {
                    open_request = i;
                } else {
                    close_request = i;
                }
            }
            widgets::tip(kPlanarTip);
            object_row_menu(ctx, r.secondary, target, ObjectRemoval{ws, i, ObjectRemoval::Kind::Planar}, out);
            ImGui::PopID();
        }
    });
    mark(ctx, fmt::format("tree {} planar", letter), title, head);

    // std::get relies on the rename having been recorded from this section's own targets, which
    // are all Planar; another alternative would throw.
    if (out.rename && std::get<rename::Planar>(*out.rename).index >= st.planar_images.size()) out.rename.reset();
    commit(ctx, out);
    // Closing only lowers the flag. The entry stays in the list, so ticking the image again brings
    // back the same window with its current centre and width.
    if (close_request)
        for (PlanarWindow& w : ctx.planar_windows)
            if (w.workspace == ws && w.image == *close_request) w.open = false;
    if (open_request) {
        auto it = std::find_if(ctx.planar_windows.begin(), ctx.planar_windows.end(),
                               [&](const PlanarWindow& w) { return w.workspace == ws && w.image == *open_request; });
        if (it != ctx.planar_windows.end()) {
            // No entry exists yet for this workspace and image, so one is added that starts from
            // the image's own window centre and width.
            it->open = true;
        } else if (*open_request < st.planar_images.size()) {
            const auto& img = st.planar_images[*open_request];
            PlanarWindow w;
            w.workspace = ws;
            w.image = *open_request;
            w.center = img.window_center;
            w.width = img.window_width;
            w.open = true;
            ctx.planar_windows.push_back(w);
        }
    }
}

namespace {

// A matrix request from a button, applied after drawing. It holds the rigid transform by value, so
// it does not point into the registration list.
struct MatrixApply {
    registration::RigidTransform rigid;
    int fixed = 0;
    int moving = 0;
};

// A grid request. It names the registration by index rather than holding the field, so
// apply_requests looks it up and checks it again.
struct GridApply {
    std::size_t reg = 0;
    int fixed = 0;
    int moving = 0;
};

// One frame of the section: the workspaces its buttons offer, the rows' outputs and the
// matrix or grid to apply after.
struct RegFrame {
    char letter = 'A';
    // Other open workspaces with a usable volume: each gets a pair of buttons, one per direction.
    std::vector<int> others;
    // Workspace and frame of reference UID for each open volume that has one, including the
    // section's own workspace.
    std::vector<std::pair<int, std::string>> frames;
    // One setting shared by all items of the section, loaded from the viewer before the rows and
    // stored back after them.
    bool invert = false;
    std::optional<rename::RenameTarget> focused;
    ObjectOutputs out;
    std::optional<MatrixApply> matrix_apply;
    std::optional<GridApply> grid_apply;
};

// A registration's matrix items, each with its rigid reading and its "apply as" buttons.
void matrix_item_rows(const TreeCtx& ctx, int ws, const extras::SpatialReg& reg, std::size_t i, RegFrame& f) {
    for (std::size_t k = 0; k < reg.matrices.size(); ++k) {
        const auto& item = reg.matrices[k];
        const std::string name = fmt::format("tree {} reg {} item {}", f.letter, i, k + 1);
        ImGui::PushID(static_cast<int>(k));
        const auto lines = matrix_item_lines(item, k + 1, reg.frame_of_reference_uid, f.frames);
        for (std::size_t n = 0; n < lines.size(); ++n) {
            const bool mono = n >= 1 && n <= 3;
            if (mono) {
                ImGui::PushFont(glyphs::font(glyphs::Face::Mono));
                widgets::text(lines[n]);
                ImGui::PopFont();
            } else {
                widgets::weak_text(lines[n]);
            }
            mark(ctx, fmt::format("{} line {}", name, n), lines[n], !mono);
        }
        // An identity item gets neither a rigid line nor buttons.
        if (!item.identity) {
            // Uses the invert setting as it was before this item's checkbox, so a click changes
            // the printed line in the next frame. Items further down already see the new value.
            const auto rigid = extras::matrix_to_rigid(item.matrix, f.invert);
            const std::string line = rigid_line(rigid, f.invert);
            widgets::weak_text(line);
            mark(ctx, fmt::format("{} rigid", name), line, true);
            if (rigid) {
                ImGui::Checkbox("Invert", &f.invert);
                mark(ctx, fmt::format("{} invert", name), "Invert");
                widgets::tip(kInvertTip);
                for (const int j : f.others) {
                    ImGui::PushID(j);
                    const char lj = workspace_letter(j);
                    const char lc = f.letter;
                    // `which` keeps the two directions apart in both the ImGui ID and the marked
                    // name, since they share the ID of workspace j.
                    auto button = [&](int which, char first, char second, int fixed, int moving) {
                        ImGui::SameLine();
                        ImGui::PushID(which);
                        const std::string text = fmt::format("Apply as {} ▶ {}", first, second);
                        const bool clicked = ImGui::Button(glyphs::map(text).c_str());
                        mark(ctx, fmt::format("{} apply {} {}", name, lj, which), text);
                        widgets::tip(fmt::format(
                            "Use this matrix as the transform mapping {} (fixed) coordinates into {} (moving)",
                            workspace_letter(fixed), workspace_letter(moving)));
                        // Converts again because the checkbox above may have changed f.invert
                        // after `rigid` was computed. A failed conversion records no request.
                        if (clicked)
                            if (const auto now = extras::matrix_to_rigid(item.matrix, f.invert))
                                f.matrix_apply = MatrixApply{*now, fixed, moving};
                        ImGui::PopID();
                    };
                    // The label reads moving ▶ fixed. For section A and other workspace B, the
                    // first button says "Apply as B ▶ A" with A fixed and B moving; the second
                    // swaps both.
                    button(0, lj, lc, ws, j);
                    button(1, lc, lj, j, ws);
                    ImGui::PopID();
                }
            }
        }
        ImGui::PopID();
    }
}

// A registration's deformation grid, with its "apply grid as" buttons.
void grid_row(const TreeCtx& ctx, int ws, const extras::SpatialReg& reg, std::size_t i, RegFrame& f) {
    const std::string line = fmt::format("· deformation grid: {}", reg.deformation->describe());
    widgets::weak_text(line);
    mark(ctx, fmt::format("tree {} reg {} grid", f.letter, i), line, true);
    std::optional<int> grid_ws;
    // The first open workspace with the grid's source frame wins. It is used for the hover text
    // only and does not restrict the buttons.
    for (const auto& [o, frame] : f.frames)
        if (frame == reg.source_frame_of_reference_uid) {
            grid_ws = o;
            break;
        }
    ImGui::PushID("grid");
    // Shared by all workspaces in the loop: the very first button starts a new line below the
    // text, and the later ones follow it on that line.
    bool first = true;
    for (const int j : f.others) {
        ImGui::PushID(j);
        const char lj = workspace_letter(j);
        auto button = [&](int which, char a, char b, int fixed, int moving) {
            if (!first) ImGui::SameLine();
            first = false;
            ImGui::PushID(which);
            const std::string text = fmt::format("Apply grid as {} ▶ {}", a, b);
            // Stores the registration's index i; the field itself is read only when the request is
            // applied.
            if (widgets::enabled_tip_button(true, text, grid_button_tip(grid_ws, fixed)))
                f.grid_apply = GridApply{i, fixed, moving};
            mark(ctx, fmt::format("tree {} reg {} grid apply {} {}", f.letter, i, lj, which), text);
            ImGui::PopID();
        };
        button(0, lj, f.letter, ws, j);
        button(1, f.letter, lj, j, ws);
        ImGui::PopID();
    }
    ImGui::PopID();
}

// The matrix or grid a button asked for, applied between its workspaces.
void apply_requests(const TreeCtx& ctx, int ws, const RegFrame& f) {
    // The matrix acts alone here, with a warp that adds no deformation to the rigid part.
    if (f.matrix_apply) {
        registration::Transform3 t =
            registration::Transform3::of_rigid(f.matrix_apply->rigid, registration::Warp(registration::RigidOnly{}));
        reg::apply_external_transform_between(ctx.reg_ctx, std::move(t), registration::RegMethod::ElastixRigid,
                                              f.matrix_apply->fixed, f.matrix_apply->moving);
    }
    // The slot is read afresh, and the study, the index and the grid are checked again before the
    // field is dereferenced, because the request carries only an index.
    if (f.grid_apply) {
        const StudySlot& now = ctx.model.slots[static_cast<std::size_t>(ws)];
        if (now.study && f.grid_apply->reg < now.study->registrations.size() &&
            now.study->registrations[f.grid_apply->reg].deformation) {
            // Copied into a shared object of its own, so the transform does not depend on the
            // study keeping this registration.
            auto field = std::make_shared<const registration::dvf::VectorField>(
                *now.study->registrations[f.grid_apply->reg].deformation);
            // Zero rotation and zero translation: the whole mapping comes from the deformation
            // field.
            registration::Transform3 t = registration::Transform3::of_rigid(
                registration::RigidTransform::make({0, 0, 0, 0, 0, 0}, {}), registration::Warp(std::move(field)));
            reg::apply_external_transform_between(ctx.reg_ctx, std::move(t),
                                                  registration::RegMethod::PlastimatchBSpline, f.grid_apply->fixed,
                                                  f.grid_apply->moving);
        }
    }
}

}  // namespace

void reg_objects_section(const TreeCtx& ctx, int ws) {
    StudySlot& slot = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!slot.study || slot.study->registrations.empty()) return;
    const loader::LoadedStudy& st = *slot.study;
    RegFrame f;
    f.letter = workspace_letter(ws);
    const std::vector<int> slots = open_slots(ctx.model.open);
    // A workspace needs a volume with voxels to be offered as a partner, but only a volume with a
    // frame of reference UID to be listed in `frames`. The section's own workspace can appear in
    // `frames`, never in `others`.
    for (const int o : slots) {
        const StudySlot& other = ctx.model.slots[static_cast<std::size_t>(o)];
        if (!other.study) continue;
        if (o != ws && full_volume(other)) f.others.push_back(o);
        if (other.study->volume && !other.study->volume->frame_of_reference_uid.empty())
            f.frames.emplace_back(o, other.study->volume->frame_of_reference_uid);
    }
    f.invert = ctx.reg_object_invert;
    f.focused = ctx.tree_focus;

    const std::string title = fmt::format("Spatial registrations ({})", st.registrations.size());
    const RowResponse head = wrapped_node(fmt::format("regobj/{}", ws), false, title, [&] {
        for (std::size_t i = 0; i < st.registrations.size(); ++i) {
            const auto& reg = st.registrations[i];
            const rename::RenameTarget target = rename::Registration{ws, i};
            ImGui::PushID(static_cast<int>(i));
            // widgets::text draws the same string that mark records, so the label is built once.
            const std::string label =
                fmt::format("{}{}", reg.label, reg.deformable ? "  [deformable: matrices only]" : "");
            widgets::text(label);
            const RowResponse r = label_response();
            mark(ctx, fmt::format("tree {} reg {}", f.letter, i), label);
            widgets::tip(kRegRowTip);
            focus_row(r, target, f.focused, f.out.focus);
            object_row_menu(ctx, r.secondary, target, ObjectRemoval{ws, i, ObjectRemoval::Kind::Registration}, f.out);

            matrix_item_rows(ctx, ws, reg, i, f);

            if (reg.deformation) grid_row(ctx, ws, reg, i, f);
            // Separators go between registrations; with three of them, two are drawn and none
            // follows the last.
            if (i + 1 < st.registrations.size()) ImGui::Separator();
            ImGui::PopID();
        }
    });
    mark(ctx, fmt::format("tree {} regobj", f.letter), title, head);

    // Stored after the rows so that a changed checkbox carries over to the next frame.
    ctx.reg_object_invert = f.invert;
    if (f.out.rename && std::get<rename::Registration>(*f.out.rename).index >= st.registrations.size())
        f.out.rename.reset();
    commit(ctx, f.out);
    // Runs last, when no row holds a reference into a registration any more.
    apply_requests(ctx, ws, f);
}

void records_section(const TreeCtx& ctx, int ws) {
    StudySlot& slot = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!slot.study || slot.study->records.empty()) return;
    const loader::LoadedStudy& st = *slot.study;
    const char letter = workspace_letter(ws);
    const std::optional<rename::RenameTarget> focused = ctx.tree_focus;
    ObjectOutputs out;
    const std::array<int, 3> orange = abnormal_colour(ctx);

    const std::string title = fmt::format("Treatment records ({})", st.records.size());
    const RowResponse head = wrapped_node(fmt::format("records/{}", ws), false, title, [&] {
        for (std::size_t k = 0; k < st.records.size(); ++k) {
            const auto& rec = st.records[k];
            const rename::RenameTarget target = rename::Record{ws, k};
            ImGui::PushID(static_cast<int>(k));
            const std::string summary = record_summary(rec);
            widgets::text(summary);
            const RowResponse r = label_response();
            mark(ctx, fmt::format("tree {} record {}", letter, k), summary);
            widgets::tip(kRecordRowTip);
            focus_row(r, target, focused, out.focus);
            object_row_menu(ctx, r.secondary, target, ObjectRemoval{ws, k, ObjectRemoval::Kind::Record}, out);
            if (!rec.machine.empty()) {
                const std::string line = fmt::format("Machine: {}", rec.machine);
                widgets::weak_text(line);
                mark(ctx, fmt::format("tree {} record {} machine", letter, k), line, true);
            }
            const std::string id = fmt::format("record_grid/{}/{}", ws, k);
            // These five titles match the order of record_cells and the fixed count of the column
            // loop below; a new column has to be added in all three.
            static const char* const titles[] = {"Beam", "MU spec", "MU del", "Δ%", "Status"};
            // The cells are built before the table because begin_grid takes them all. rows[b]
            // belongs to rec.beams[b], which the drawing loop relies on.
            std::vector<std::vector<std::string>> rows;
            rows.reserve(rec.beams.size());
            for (const auto& beam : rec.beams) {
                const auto cells = record_cells(beam);
                rows.emplace_back(cells.begin(), cells.end());
            }
            // EndTable may be called only when the table was begun, so it stays inside this
            // branch.
            if (begin_grid(ctx, id, fmt::format("tree {} record {} beams", letter, k), titles, rows)) {
                for (std::size_t b = 0; b < rec.beams.size(); ++b) {
                    const auto& beam = rec.beams[b];
                    const auto& cells = rows[b];
                    ImGui::TableNextRow();
                    for (int c = 0; c < 5; ++c) {
                        ImGui::TableSetColumnIndex(c);
                        const std::string& cell = cells[static_cast<std::size_t>(c)];
                        const std::string name = fmt::format("tree {} record {} beam {} {}", letter, k, b, c);
                        // Only column 4, the status, can be coloured, and the colour is passed to
                        // mark as well.
                        if (c == 4 && abnormal_status(cell)) {
                            ImGui::PushStyleColor(ImGuiCol_Text, colour_of(orange));
                            widgets::text(cell);
                            ImGui::PopStyleColor();
                            mark(ctx, name, cell, false, orange);
                        } else {
                            widgets::text(cell);
                            mark(ctx, name, cell);
                        }
                        // The hover text belongs to the beam name alone and carries the beam
                        // number and verification status, which have no column.
                        if (c == 0)
                            widgets::tip(fmt::format(
                                "Beam {} · verification: {}", beam.number,
                                beam.verification_status.empty() ? std::string("n/a") : beam.verification_status));
                    }
                }
                ImGui::EndTable();
            }
            ImGui::PopID();
        }
    });
    mark(ctx, fmt::format("tree {} records", letter), title, head);

    if (out.rename && std::get<rename::Record>(*out.rename).index >= st.records.size()) out.rename.reset();
    commit(ctx, out);
}

// Keeps its open flag the way wrapped_node does but draws its own header, with a coloured title
// and a button on the same line. Here both the arrow and a title click act before the body, so
// either shows in the same frame.
void warnings_section(const TreeCtx& ctx, int ws) {
    StudySlot& slot = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!slot.study || slot.study->warnings.empty()) return;
    const auto& warnings = slot.study->warnings;
    const char letter = workspace_letter(ws);
    const std::array<int, 3> amber = warning_colour(ctx);
    bool acknowledge = false;

    ImGui::PushID(fmt::format("warn/{}", ws).c_str());
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID id = ImGui::GetID("open");
    bool open = storage->GetBool(id, false);
    // Left edge of the header, taken before the arrow so that the full width can be measured after
    // the button.
    const float start_x = ImGui::GetCursorScreenPos().x;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, ImGui::GetStyle().ItemSpacing.y));
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    if (ImGui::ArrowButton("##toggle", open ? ImGuiDir_Down : ImGuiDir_Right)) open = !open;
    ImGui::PopStyleColor();
    mark(ctx, fmt::format("tree {} warnings arrow", letter), open ? "open" : "closed");
    ImGui::SameLine();
    ImGui::PopStyleVar();
    const std::string title = fmt::format("⚠ Warnings ({})", warnings.size());
    ImGui::PushStyleColor(ImGuiCol_Text, colour_of(amber));
    widgets::text(title);
    ImGui::PopStyleColor();
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) open = !open;
    mark(ctx, fmt::format("tree {} warnings", letter), title, false, amber);
    ImGui::SameLine();
    if (widgets::small_tip_button("Acknowledge", kAcknowledgeTip)) acknowledge = true;
    mark(ctx, fmt::format("tree {} warnings ack", letter), "Acknowledge");
    const float width = ImGui::GetItemRectMax().x - start_x;
    storage->SetBool(id, open);
    if (open) {
        ImGui::Indent();
        // An invisible item of zero height keeps the body at least as wide as the header line. A
        // header of 300 with an indent of 21 leaves 279; the max stops a narrow header from giving
        // a negative width.
        ImGui::Dummy(ImVec2(std::max(0.0f, width - ImGui::GetStyle().IndentSpacing), 0.0f));
        for (std::size_t n = 0; n < warnings.size(); ++n) {
            widgets::push_visible_wrap();
            widgets::text(warnings[n]);
            ImGui::PopTextWrapPos();
            mark(ctx, fmt::format("tree {} warning {}", letter, n), warnings[n]);
        }
        ImGui::Unindent();
    }
    ImGui::PopID();

    // Cleared only here because `warnings` refers to this very vector and the loop above reads it.
    // With the list empty, the section returns early from the next frame on.
    if (acknowledge && slot.study) slot.study->warnings.clear();
}

// The order of the calls is the order on screen. The dose display section is drawn only under the
// one workspace that dose_display_workspace names.
void workspace_object_sections(const TreeCtx& ctx, int ws) {
    if (dose_display_workspace(ctx) == ws) dose_display_section(ctx, ws);
    planar_section(ctx, ws);
    reg_objects_section(ctx, ws);
    records_section(ctx, ws);
    unmatched_section(ctx, ws);
    warnings_section(ctx, ws);
}

}  // namespace qrv::app::tree
