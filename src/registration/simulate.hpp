// Simulated studies: a loaded study moved through a known rigid motion about the centre of its
// image lattice plus an optional Gaussian bump, so that a registration can be scored against the
// parameters that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/geometry.hpp"
#include "study/loader.hpp"

namespace qrv::simulate {

using geometry::Vec3;

struct SimParams {
    Vec3 translation_mm;   // t of the rigid part
    Vec3 rotation_deg;     // (α, β, γ) about x, y, z; R = Rz(γ)·Ry(β)·Rx(α)
    Vec3 bump_mm;          // displacement b at the bump's centre
    Vec3 bump_centre_mm;   // patient position of the bump's centre
    double sigma_mm = 0.0;  // the bump's width

    // Active when σ > 1e-6 mm and some |bᵢ| > 1e-9 mm.
    bool bump_active() const;
    // "t=({:.1},{:.1},{:.1})mm r=({:.1},{:.1},{:.1})deg" and, with an active bump,
    // " bump=({:.1},{:.1},{:.1})mm sigma={:.0} at ({:.0},{:.0},{:.0})".
    std::string describe() const;
};

// The known mapping F(q) = R·(q − c) + c + t + g(q)·b from the source study to the simulated one,
// with c the centre of the source image lattice and g the Gaussian at q.
class SimMapping {
public:
    SimMapping(const SimParams& params, const Vec3& centre);
    Vec3 forward(const Vec3& q) const;
    // The source point q with forward(q) = p: exact without a bump, else fixed-point iteration
    // (until consecutive estimates differ by < 1e-4 mm, at most 15 updates).
    Vec3 inverse(const Vec3& p) const;
    const Vec3& centre() const { return centre_; }

private:
    double gauss(const Vec3& q) const;
    double r_[9];
    Vec3 centre_, t_, b_, pb_;
    double two_sigma2_ = 1.0;
    bool bump_ = false;
};

// The centre of a volume's lattice: origin + ((n − 1)/2)·spacing along each axis.
Vec3 lattice_centre(const volume::Volume& v);

// The new study: volume resampled, structures, doses and plans moved. Reports "Resampling
// volume", "Transforming structures", "Resampling dose {}/{}" and "done". Every object gets new
// UIDs (study, series, instances, frame of reference) with references kept consistent; the
// readable label is in the series description. Never fails.
loader::LoadedStudy generate_transformed_study(const loader::LoadedStudy& source, const SimParams& params,
                                               progress::Progress& progress);

// Writes the simulated study's image series (one CT image per slice), its structure sets and its
// doses into `dir` (created) through the writing toolkit; returns the number of files.
Result<std::size_t> write_study(const loader::LoadedStudy& study, const std::filesystem::path& dir);

}  // namespace qrv::simulate
