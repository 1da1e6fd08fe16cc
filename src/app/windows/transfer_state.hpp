// The state of the "Transfer by relationship" window that the viewer holds (`ViewerApp::transfer`
// while open, and `ViewerApp::transfer_matrix`, which outlives it). Plain data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>

#include "geometry/transform.hpp"

namespace qrv::app::transfer_win {

struct TransferDialog {
    std::optional<std::size_t> target;   // into the source workspace's candidates
    std::optional<std::size_t> src_ref;  // into the source workspace's candidates
    std::optional<std::size_t> dst_ref;  // into the destination workspace's candidates
    // Identity plus (destination reference centroid − source reference centroid).
    std::optional<registration::Mat4> offset;
    // (src_ref, src_ws × 4 + dst_ws, dst_ref) that `offset` was computed for; none in a fresh dialog.
    std::optional<std::tuple<std::optional<std::size_t>, int, std::optional<std::size_t>>> offset_key;
    std::optional<std::string> status;
    int src_ws = 0;
    int dst_ws = 0;
};

// The matrix typed into the window and whether it is used instead of the references.
struct TransferMatrix {
    registration::Mat4 matrix;
    bool use = false;  // "Use this matrix"
};

}  // namespace qrv::app::transfer_win
