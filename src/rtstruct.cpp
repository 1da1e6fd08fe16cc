#include "rtstruct.hpp"

namespace qrv::rtstruct {

namespace {

// A ROI counts as a point ROI when every contour is a "POINT" or holds exactly one point.
bool all_point_like(const Roi& roi) {
    for (const auto& c : roi.contours)
        if (c.geometric_type != "POINT" && c.points.size() != 1) return false;
    return true;
}

}  // namespace

std::optional<geometry::Vec3> Roi::point() const {
    if (contours.empty() || !all_point_like(*this)) return std::nullopt;
    if (contours.front().points.empty()) return std::nullopt;
    return contours.front().points.front();
}

bool Roi::set_point(const geometry::Vec3& p) {
    if (!all_point_like(*this)) return false;
    contours.assign(1, Contour{{p}, "POINT"});
    return true;
}

}  // namespace qrv::rtstruct
