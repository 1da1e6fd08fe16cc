// The vector field's evaluation and description; sampling a transform into one is the
// registration layer's (it needs the transform).
#include "geometry/dvf.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qrv::registration::dvf {

// Projects the offset from `origin` onto each axis and divides by the spacing to get a fractional
// node coordinate u. This relies on the axes being unit length and mutually perpendicular. With 2
// mm spacing, an offset of 5 mm along an axis gives u = 2.5: nodes 2 and 3, each weighted 0.5.
geometry::Vec3 VectorField::sample_patient(const geometry::Vec3& p) const {
    const geometry::Vec3 d = p - origin;
    std::size_t i0[3], i1[3];
    double f[3];
    for (int a = 0; a < 3; ++a) {
        const std::size_t n = dims[a];
        const double u = d.dot(axes[a]) / spacing[a];
        // The negated test also refuses NaN.
        if (n == 0 || !(u >= 0.0) || !(u <= static_cast<double>(n - 1))) return {};
        i0[a] = static_cast<std::size_t>(u);
        // At u = n − 1 the upper neighbour would be node n, so it is held at the last node; its
        // weight is 0 there.
        i1[a] = std::min(i0[a] + 1, n - 1);
        f[a] = u - static_cast<double>(i0[a]);
    }
    // Too few displacements for the dims gives zero instead of a read past the end.
    if (displacements.size() < dims[0] * dims[1] * dims[2]) return {};
    const std::size_t nx = dims[0], ny = dims[1];
    auto at = [&](std::size_t i, std::size_t j, std::size_t k) -> const geometry::Vec3& {
        return displacements[i + nx * (j + ny * k)];
    };
    const double gx = 1.0 - f[0], gy = 1.0 - f[1], gz = 1.0 - f[2];
    const geometry::Vec3 c00 = at(i0[0], i0[1], i0[2]) * gx + at(i1[0], i0[1], i0[2]) * f[0];
    const geometry::Vec3 c10 = at(i0[0], i1[1], i0[2]) * gx + at(i1[0], i1[1], i0[2]) * f[0];
    const geometry::Vec3 c01 = at(i0[0], i0[1], i1[2]) * gx + at(i1[0], i0[1], i1[2]) * f[0];
    const geometry::Vec3 c11 = at(i0[0], i1[1], i1[2]) * gx + at(i1[0], i1[1], i1[2]) * f[0];
    // The x blends are joined along y, then along z.
    const geometry::Vec3 c0 = c00 * gy + c10 * f[1];
    const geometry::Vec3 c1 = c01 * gy + c11 * f[1];
    return c0 * gz + c1 * f[2];
}

std::string VectorField::describe() const {
    // Uneven spacings collapse into one rounded figure: 2, 2 and 3 mm print as 2 mm.
    const double mean_spacing = (spacing[0] + spacing[1] + spacing[2]) / 3.0;
    std::string suffix = label ? fmt::format(" \u00b7 inside {}", *label) : std::string();
    return fmt::format("{} \u00d7 {} \u00d7 {} nodes at {:.0f} mm \u00b7 max {:.3f} mm{}", dims[0], dims[1], dims[2],
                       mean_spacing, max_length, suffix);
}

}  // namespace qrv::registration::dvf
