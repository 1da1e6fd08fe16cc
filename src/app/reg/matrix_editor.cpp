/*
 * Draws an editor for a 4 x 4 matrix and supplies the arithmetic around it. Matrices are stored
 * row by row, with the linear part in the first three columns and the shift in the fourth. While
 * the switch is off, the grid is refilled from the computed matrix on each call and its controls
 * are disabled; once on, the caller's `MatrixEdit` keeps the numbers. `matrix_editor_multi` picks
 * one of several transforms and passes it to `matrix_editor` as the computed one.
 */
#include "app/reg/matrix_editor.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "app/platform/shell.hpp"
#include "app/widgets/flow.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"

namespace qrv::app::reg {

using registration::Mat4;

// Expands along the first row of the 3 x 3 linear part; the shift and the fourth row take no part.
// A diagonal of 2, 3, 4 gives 2 * (3 * 4) = 24.
double linear_determinant(const Mat4& a) {
    const auto& m = a.m;
    return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
           m[2] * (m[4] * m[9] - m[5] * m[8]);
}

std::optional<Mat4> affine_inverse(const Mat4& a) {
    const double det = linear_determinant(a);
    // Written as a negated comparison so that a NaN determinant is refused too. The limit is
    // absolute: a uniform scale of 1e-5 has determinant 1e-15 and counts as having no inverse.
    if (!(std::abs(det) >= 1e-12)) return std::nullopt;
    const auto& m = a.m;
    // The adjugate of the linear part over the determinant.
    const std::array<double, 9> inv{
        (m[5] * m[10] - m[6] * m[9]) / det, (m[2] * m[9] - m[1] * m[10]) / det, (m[1] * m[6] - m[2] * m[5]) / det,
        (m[6] * m[8] - m[4] * m[10]) / det, (m[0] * m[10] - m[2] * m[8]) / det, (m[2] * m[4] - m[0] * m[6]) / det,
        (m[4] * m[9] - m[5] * m[8]) / det,  (m[1] * m[8] - m[0] * m[9]) / det,  (m[0] * m[5] - m[1] * m[4]) / det};
    Mat4 out;
    // Inverting q = A p + t gives p = inv(A) q - inv(A) t, so the new shift is the negated
    // product. With scale 2 and shift 10 along x, the inverse has scale 0.5 and shift -5: 3 maps
    // to 16, and 16 back to 3.
    for (std::size_t r = 0; r < 3; ++r) {
        double shift = 0.0;
        for (std::size_t c = 0; c < 3; ++c) {
            out.m[4 * r + c] = inv[3 * r + c];
            shift -= inv[3 * r + c] * m[4 * c + 3];
        }
        out.m[4 * r + 3] = shift;
    }
    // The fourth row is set, not derived: the input is taken as affine whatever its own fourth row
    // holds.
    out.m[12] = out.m[13] = out.m[14] = 0.0;
    out.m[15] = 1.0;
    return out;
}

// A given matrix wins over the rigid part. The warp is left out, so for a deforming transform this
// is only its rigid share; `has_deformation` tells the two cases apart.
Mat4 matrix_of(const registration::Transform3& t) {
    if (t.matrix) return *t.matrix;
    const auto& r = t.rigid;
    // The rotation turns about `centre`: R (x - c) + c + t equals R x + (c - R c + t), and the
    // bracket is the shift. For a half turn about z with centre (10, 0, 0) and no translation, R c
    // is (-10, 0, 0) and the shift is 20 along x, so the centre stays at 10.
    const geometry::Vec3 rc = geometry::mul(r.rotation, r.centre);
    const geometry::Vec3 off{r.centre.x - rc.x + r.translation.x, r.centre.y - rc.y + r.translation.y,
                             r.centre.z - rc.z + r.translation.z};
    Mat4 out;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t c = 0; c < 3; ++c) out.m[4 * i + c] = r.rotation[3 * i + c];
    out.m[3] = off.x;
    out.m[7] = off.y;
    out.m[11] = off.z;
    return out;
}

bool has_deformation(const registration::Transform3& t) {
    // A matrix takes the place of the warp, as in `matrix_of`, so a warp beside it does not count.
    if (t.matrix) return false;
    if (const auto* chain = std::get_if<registration::WarpChain>(&t.warp.kind)) {
        for (const auto& p : chain->parts)
            if (!p.is_rigid_only()) return true;
        return false;
    }
    return !t.warp.is_rigid_only();
}

// Leaves `matrix` untouched and returns false when the clipboard has no text or the text does not
// parse.
bool paste_matrix(Mat4& matrix) {
    const char* text = ImGui::GetClipboardText();
    if (!text) return false;
    if (auto m = Mat4::from_text(text)) {
        matrix = *m;
        return true;
    }
    return false;
}

namespace {

std::string key(std::string_view id, std::string_view what) { return fmt::format("{}/{}", id, what); }

// Keeps the next small button on this line while it fits, else starts a new one.
void next_small(std::string_view label) {
    // Measures the mapped label plus the padding on both sides. The position comes from the last
    // item submitted, so this must be called right after one button and right before the next.
    const float w = ImGui::CalcTextSize(glyphs::map(label).c_str()).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    const float right = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + w;
    if (right <= widgets::visible_right()) ImGui::SameLine();
}

}  // namespace

bool matrix_editor(MatrixUi ctx, std::string_view id, MatrixEdit& edit, const std::optional<Mat4>& computed) {
    windows::detail::RectScope rects(ctx.item_rects);
    const widgets::ItemNames names(key(id, ""));
    ImGui::PushID(std::string(id).c_str());
    bool changed = false;
    // Done before the checkbox is drawn, so at the moment of ticking the grid already holds the
    // computed transform and editing starts from it.
    if (!edit.use_matrix) edit.matrix = computed.value_or(Mat4::identity());
    if (widgets::checkbox("Use this matrix", edit.use_matrix, "use")) changed = true;
    widgets::tip(
        "Apply the numbers below instead of the transform this tool would compute. Off, the grid follows what the "
        "tool itself worked out, so ticking this takes that transform over and edits it.");
    const char* note = nullptr;
    if (edit.use_matrix) {
        if (edit.matrix.is_identity()) note = "identity - nothing would move";
    } else if (!computed) {
        note = "identity - nothing computed yet";
    } else if (computed->is_identity()) {
        note = "what this tool computed: the identity - nothing moves";
    } else {
        note = "what this tool computed - tick to edit it";
    }
    if (note) {
        ImGui::SameLine();
        widgets::weak_text(note);
    }

    // Read after the checkbox, so a tick enables the grid in the same call; the constant also
    // keeps the begin and end of the disabled block paired.
    const bool live = edit.use_matrix;
    if (!live) ImGui::BeginDisabled();
    // Four cells share the width left after three gaps of 4. A width of 412 gives cells of 100; a
    // width of 150 would give 34.5, which is raised to 48, so the row then runs wider than the
    // space.
    const float cell = std::max(48.0f, (ImGui::GetContentRegionAvail().x - 3.0f * 4.0f) / 4.0f);
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            if (c > 0) ImGui::SameLine(0.0f, 4.0f);
            // All sixteen cells share the label "##m"; the pushed number, 0 to 15, keeps their ids
            // distinct.
            ImGui::PushID(static_cast<int>(4 * r + c));
            ImGui::SetNextItemWidth(cell);
            double& v = edit.matrix.m[4 * r + c];
            const std::string cell_name = fmt::format("cell {} {}", r, c);
            if (r < 3) {
                // Unbounded: the toolkit clamps to nothing at the ends of the double range.
                if (widgets::drag_double("##m", v, c < 3 ? 0.005f : 0.5f, std::numeric_limits<double>::lowest(),
                                         std::numeric_limits<double>::max(), "%.6f", 0, cell_name))
                    changed = true;
            } else {
                // The fourth row is shown, never edited.
                double shown = v;
                ImGui::BeginDisabled();
                widgets::input_double("##m", shown, "%.3f", ImGuiInputTextFlags_ReadOnly, cell_name);
                ImGui::EndDisabled();
            }
            ImGui::PopID();
        }
    }
    widgets::weak_text("rows: x, y, z in patient millimetres; the right column is the shift");
    if (widgets::small_tip_button("Identity", "Back to a matrix that moves nothing")) {
        edit.matrix = Mat4::identity();
        changed = true;
    }
    next_small("Invert");
    // Computed after the cells and the Identity button, so it already counts a number changed in
    // this call.
    const auto inverse = affine_inverse(edit.matrix);
    if (widgets::tip_widget(
            inverse.has_value(), [] { return ImGui::SmallButton("Invert"); },
            inverse ? "Replace it with the mapping the other way" : "This matrix flattens space, so it has no inverse",
            "Invert")) {
        edit.matrix = *inverse;
        changed = true;
    }
    if (computed) {
        next_small("From the result");
        if (widgets::small_tip_button("From the result",
                                      "Fill it in from the transform this tool has computed, as a place to start "
                                      "editing from")) {
            edit.matrix = *computed;
            changed = true;
        }
    }
    next_small("📋 Copy");
    if (widgets::small_tip_button("📋 Copy",
                                  "The sixteen numbers to the clipboard, whitespace separated - the common "
                                  "plain-text form of a 4 x 4 matrix")) {
        const std::string text = edit.matrix.to_text();
        // The text goes to both clipboards: the shell's when there is one, and the toolkit's,
        // which `paste_matrix` reads.
        if (ctx.shell) ctx.shell->set_clipboard(text);
        ImGui::SetClipboardText(text.c_str());
    }
    next_small("📥 Paste");
    if (widgets::small_tip_button("📥 Paste", "Read sixteen numbers from the clipboard, whatever separates them") &&
        paste_matrix(edit.matrix))
        changed = true;
    if (!live) ImGui::EndDisabled();
    ImGui::PopID();
    return changed;
}

bool matrix_editor_multi(MatrixUi ctx, std::string_view id, MatrixEdit& edit, std::size_t& selected,
                         std::span<const MatrixChoice> choices) {
    // The list may be shorter than when the index was stored, so a stale index falls back to the
    // first choice.
    if (selected >= choices.size()) selected = 0;
    bool changed = false;
    if (choices.size() > 1) {
        windows::detail::RectScope rects(ctx.item_rects);
        const widgets::ItemNames names(key(id, ""));
        widgets::text("Of");
        ImGui::PushID(std::string(id).c_str());
        for (std::size_t i = 0; i < choices.size(); ++i) {
            ImGui::SameLine();
            ImGui::PushID(static_cast<int>(i));
            if (widgets::chip(choices[i].label, selected == i, fmt::format("of {}", choices[i].label))) {
                selected = i;
                changed = true;
            }
            widgets::tip(
                "Show this transform in the grid. With the switch below off the                          grid "
                "follows whichever is picked; with it on, *From the result*                          copies this one "
                "in.");
            ImGui::PopID();
        }
        ImGui::PopID();
    } else if (choices.size() == 1 && !choices[0].label.empty()) {
        widgets::weak_text(fmt::format("of {}", choices[0].label));
    }
    // Read after the chips, so a pick made in this call already fills the grid. An empty list
    // gives no computed matrix, and `selected` is not used.
    const std::optional<Mat4> computed = choices.empty() ? std::nullopt : std::optional<Mat4>(choices[selected].matrix);
    // The editor stands first because `||` stops at a true left side: with `changed` in front, the
    // editor would not be drawn in the call where a chip is clicked.
    return matrix_editor(ctx, id, edit, computed) || changed;
}

}  // namespace qrv::app::reg
