// The matrix a 4 × 4 editor holds, kept in the registration and propagation states (the editor
// itself is app/reg/matrix_editor).
#pragma once

#include "registration/transform3.hpp"

namespace qrv::app::reg {

struct MatrixEdit {
    registration::Mat4 matrix;
    bool use_matrix = false;  // "Use this matrix"
};

}  // namespace qrv::app::reg
