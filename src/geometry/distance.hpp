// The exact distance transform's one kernel: the lower envelope of the parabolas of one line of
// samples. The voxel morphology (anisotropic, one- and two-sided passes, in float) and the
// contour rasters (in double) both run it.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace qrv::geometry {

// The lower envelope of the parabolas in[p] + ((q − p)·step)² of one line of n samples: out[q]
// is the smallest of them at q (+inf where every sample is +inf). Samples that are not finite
// have no parabola. One-sided, out[q] only takes the parabolas of samples p ≤ q. `apex` holds n
// entries and `bounds` n + 1 (scratch, reused from line to line).
template <class Real>
void envelope_line(const Real* in, Real* out, std::size_t n, bool one_sided, Real step, std::size_t* apex,
                   Real* bounds) {
    constexpr Real kInf = std::numeric_limits<Real>::infinity();
    if (n == 0) return;
    const Real w = step * step;
    // The value at position q of the parabola whose apex is sample p.
    auto value = [&](std::size_t p, std::size_t q) {
        const Real vp = in[p];
        if (!std::isfinite(vp)) return kInf;
        const Real d = static_cast<Real>(static_cast<std::ptrdiff_t>(q) - static_cast<std::ptrdiff_t>(p)) * step;
        return vp + d * d;
    };
    apex[0] = 0;
    bounds[0] = -kInf;
    bounds[1] = kInf;
    std::size_t k = 0;   // last piece of the envelope
    std::size_t kq = 0;  // piece that holds the current position (one-sided passes)
    if (one_sided) out[0] = in[0];
    for (std::size_t j = 1; j < n; ++j) {
        const Real vj = in[j];
        if (std::isfinite(vj)) {
            const Real jf = static_cast<Real>(j);
            const Real jj = static_cast<Real>(j * j);
            Real s;
            for (;;) {
                const std::size_t h = apex[k];
                const Real vh = in[h];
                if (!std::isfinite(vh))
                    s = -kInf;
                else
                    s = ((w * jj + vj) - vh - static_cast<Real>(h * h) * w) / ((jf - static_cast<Real>(h)) * (w + w));
                if (k > 0 && s <= bounds[k]) {
                    --k;
                    continue;
                }
                break;
            }
            const std::size_t kept = k;
            ++k;
            apex[k] = j;
            bounds[k] = s;
            bounds[k + 1] = kInf;
            // When the piece that held the previous position was dropped, the new parabola begins
            // before that position, so it holds this one.
            if (kq > kept) kq = k;
        }
        if (one_sided) {
            // Pieces before kq end before j; a position on a boundary belongs to the earlier piece.
            const Real q = static_cast<Real>(j);
            while (kq < k && q > bounds[kq + 1]) ++kq;
            out[j] = value(apex[kq], j);
        }
    }
    if (one_sided) return;
    k = 0;
    for (std::size_t q = 0; q < n; ++q) {
        const Real qf = static_cast<Real>(q);
        while (qf > bounds[k + 1]) ++k;
        out[q] = value(apex[k], q);
    }
}

}  // namespace qrv::geometry
