#include "geometry/transform.hpp"

#include <cmath>

namespace qrv::registration {

RigidTransform RigidTransform::make(const std::array<double, 6>& p, const geometry::Vec3& centre) {
    RigidTransform t;
    t.params = p;
    t.centre = centre;
    t.translation = {p[3], p[4], p[5]};
    double sa, ca, sb, cb, sg, cg;
    ::sincos(p[0], &sa, &ca);
    ::sincos(p[1], &sb, &cb);
    ::sincos(p[2], &sg, &cg);
    t.rotation = {cb * cg, sa * sb * cg - ca * sg, ca * sb * cg + sa * sg,  //
                  cb * sg, sa * sb * sg + ca * cg, ca * sb * sg - sa * cg,  //
                  -sb,     sa * cb,                ca * cb};
    const Mat3& r = t.rotation;
    t.inverse = {r[0], r[3], r[6], r[1], r[4], r[7], r[2], r[5], r[8]};
    t.derivatives[0] = {0, ca * sb * cg + sa * sg, ca * sg - sa * sb * cg,   //
                        0, ca * sb * sg - sa * cg, -ca * cg - sa * sb * sg,  //
                        0, ca * cb,                -sa * cb};
    t.derivatives[1] = {-sb * cg, sa * cb * cg, ca * cb * cg,  //
                        -sb * sg, sa * cb * sg, ca * cb * sg,  //
                        -cb,      -sa * sb,     -ca * sb};
    t.derivatives[2] = {-cb * sg, -sa * sb * sg - ca * cg, sa * cg - ca * sb * sg,  //
                        cb * cg,  sa * sb * cg - ca * sg,  ca * sb * cg + sa * sg,  //
                        0,        0,                       0};
    return t;
}

}  // namespace qrv::registration
