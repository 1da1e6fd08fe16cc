// A 4 × 4 matrix editor shared by the registration and propagation sections: the grid follows the
// transform a tool computed until "Use this matrix" freezes it for editing; identity, inverse and
// clipboard copy and paste of the sixteen numbers.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "app/reg/context.hpp"
#include "app/reg/matrix_edit.hpp"
#include "registration/transform3.hpp"

namespace qrv::app::reg {

// One transform offered to the editor.
struct MatrixChoice {
    std::string label;
    registration::Mat4 matrix;
};

// The determinant of the upper-left 3 × 3 part.
double linear_determinant(const registration::Mat4& m);
// The inverse affine map (fourth row 0 0 0 1); nothing when the linear part is singular
// (|det| < 1e-12).
std::optional<registration::Mat4> affine_inverse(const registration::Mat4& m);
// A transform as a matrix: its own matrix when it is one, else its rigid part.
registration::Mat4 matrix_of(const registration::Transform3& t);
// Whether a transform moves points by more than its rigid part.
bool has_deformation(const registration::Transform3& t);

// What the editor draws with: the item rectangles of scripted clicks and the shell's clipboard.
struct MatrixUi {
    MatrixUi(std::map<std::string, std::array<float, 4>>& item_rects, Shell* shell)
        : item_rects(item_rects), shell(shell) {}
    MatrixUi(const RegCtx& ctx) : item_rects(ctx.item_rects), shell(ctx.shell) {}

    std::map<std::string, std::array<float, 4>>& item_rects;
    Shell* shell;
};

// The editor over `edit`, the grid mirroring `computed` (or the identity) while the switch is off;
// true when the matrix or the switch changed. Item rectangles are noted under "{id}/…".
bool matrix_editor(MatrixUi ctx, std::string_view id, MatrixEdit& edit,
                   const std::optional<registration::Mat4>& computed);
// The same with a choice among several transforms (`selected` is reset to 0 when past the list).
bool matrix_editor_multi(MatrixUi ctx, std::string_view id, MatrixEdit& edit, std::size_t& selected,
                         std::span<const MatrixChoice> choices);
// Reads the clipboard; true (and `matrix` replaced) when it holds exactly sixteen numbers.
bool paste_matrix(registration::Mat4& matrix);

}  // namespace qrv::app::reg
