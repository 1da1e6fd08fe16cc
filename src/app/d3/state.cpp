/*
 * Holds the small calculations behind a 3D view's state: opacity factors and camera defaults, the
 * hashes and keys that stand for structure content, the merging of partial meshes and the sphere
 * the camera is fitted to. The D3Window methods change only their own object, and the functions in
 * d3 depend on their arguments alone. Sip13 serves both roi_hash and siphash13, while
 * structure_key uses a cheaper mix over a set's identity rather than its contours.
 */
#include "app/d3/state.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace qrv::app {

float D3Window::roi_factor(std::size_t roi) const {
    for (const auto& [index, f] : roi_opacity)
        if (index == roi) return f;
    return 1.0f;
}

void D3Window::set_roi_factor(std::size_t roi, float factor) {
    // Must precede the erase: NaN passes through clamp and fails the comparison below, so the
    // ROI's present factor would be lost.
    if (!std::isfinite(factor)) return;
    factor = std::clamp(factor, 0.0f, 1.0f);
    // Erasing first keeps one entry per ROI, which lets roi_factor stop at its first match.
    // Setting 0.4 stores an entry; 1.7 is clamped to 1 and leaves none.
    std::erase_if(roi_opacity, [&](const auto& e) { return e.first == roi; });
    if (std::fabs(factor - 1.0f) > 1e-6f) roi_opacity.emplace_back(roi, factor);
}

void D3Window::reset_camera() {
    camera.yaw = kD3Yaw;
    camera.pitch = kD3Pitch;
    camera.zoom = 1.0f;
    camera.pan = {0.0f, 0.0f};
    // The old sphere and the pan mode stay as they are.
    fit_pending = true;
}

namespace d3 {
namespace {

// SipHash with one compression round per block and three finalisation rounds, key (0, 0),
// fed incrementally.
class Sip13 {
public:
    // Gathers bytes into little-endian 64-bit blocks. The position comes from the running total,
    // so the result does not depend on how the input is split over calls.
    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            tail_ |= std::uint64_t(p[i]) << (8 * (total_ % 8));
            ++total_;
            if (total_ % 8 == 0) {
                block(tail_);
                tail_ = 0;
            }
        }
    }
    // Splits by shifting, so the hash is the same on hosts of either byte order.
    void u64(std::uint64_t v) {
        std::uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(v >> (8 * i));
        bytes(b, 8);
    }
    std::uint64_t finish() {
        // The last 0 to 7 bytes fill at most 56 bits, and the low byte of the total length takes
        // the top 8. This changes the state, so a hasher is finished once.
        block(tail_ | (std::uint64_t(total_ & 0xff) << 56));
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    void block(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }
    // The standard SipHash start values; a zero key leaves them unchanged.
    std::uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL, v2_ = 0x6c7967656e657261ULL,
                  v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
    Sip13 h;
    h.bytes(bytes.data(), bytes.size());
    return h.finish();
}

std::uint64_t roi_hash(const rtstruct::Roi& roi) {
    Sip13 h;
    h.u64(roi.contours.size());
    for (const auto& c : roi.contours) {
        h.bytes(c.geometric_type.data(), c.geometric_type.size());
        // Marks where the type text ends and the coordinates begin.
        const std::uint8_t ff = 0xff;
        h.bytes(&ff, 1);
        for (const auto& p : c.points) {
            // Hashes the exact bits, so 0.0 and -0.0 count as different.
            h.u64(std::bit_cast<std::uint64_t>(p.x));
            h.u64(std::bit_cast<std::uint64_t>(p.y));
            h.u64(std::bit_cast<std::uint64_t>(p.z));
        }
    }
    return h.finish();
}

std::optional<double> percent_parser(std::string_view text) {
    const auto trim = [](std::string_view s) {
        const auto blank = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        };
        while (!s.empty() && blank(s.front())) s.remove_prefix(1);
        while (!s.empty() && blank(s.back())) s.remove_suffix(1);
        return s;
    };
    text = trim(text);
    while (!text.empty() && text.back() == '%') text.remove_suffix(1);
    // The blank before the sign must go too, or strtod would stop short of the end. " 45 % "
    // becomes "45 %", "45 " and then "45", giving 0.45; a lone "%" ends up empty.
    text = trim(text);
    if (text.empty()) return std::nullopt;
    // strtod needs a terminated string, which a view does not promise.
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Refuses leftovers such as "12a". There is no range check: "250%" gives 2.5, so limits are
    // the caller's matter.
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v / 100.0;
}

std::uint64_t structure_key(std::size_t ws, const rtstruct::StructureSet* set, std::size_t position,
                            std::uint64_t edit_generation) {
    std::uint64_t h = std::uint64_t(ws) ^ 0x9e3779b97f4a7c15ULL;
    if (set) {
        for (unsigned char b : set->sop_instance_uid) h = h * 31 + b;
        for (unsigned char b : set->file_name) h = h * 31 + b;
        // The position goes into the high bits and the ROI count into the low ones, so small
        // values do not overlap.
        h = h ^ (std::uint64_t(position) << 40) ^ std::uint64_t(set->rois.size());
    }
    // The multiplier is odd, so with all else equal two different generations never give the same
    // key.
    return h ^ (edit_generation * 0x9e3779b97f4a7c15ULL);
}

std::vector<mesh3d::RoiMesh> merge_meshes(const std::vector<mesh3d::RoiMesh>& old, std::span<const std::size_t> pending,
                                          std::vector<mesh3d::RoiMesh> delivered) {
    std::vector<mesh3d::RoiMesh> out;
    out.reserve(old.size() + delivered.size());
    // A pending ROI is dropped even when nothing was delivered for it: old ROIs 0, 1, 2 with 1
    // pending and no delivery leave 0 and 2.
    for (const auto& m : old)
        if (std::find(pending.begin(), pending.end(), m.roi_index) == pending.end()) out.push_back(m);
    for (auto& m : delivered) out.push_back(std::move(m));
    // Stable, so at equal triangle counts kept meshes stay ahead of new ones.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.triangles.size() > b.triangles.size(); });
    return out;
}

std::optional<std::array<float, 4>> fit_sphere(const std::vector<mesh3d::RoiMesh>& meshes) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::array<float, 3> lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    for (const auto& m : meshes)
        for (const auto& p : m.positions)
            for (int k = 0; k < 3; ++k)
                if (std::isfinite(p[k])) {
                    lo[k] = std::min(lo[k], p[k]);
                    hi[k] = std::max(hi[k], p[k]);
                }
    // Without a finite x the bounds are still the inverted infinities.
    if (!(lo[0] < hi[0])) return std::nullopt;
    // An axis without a finite coordinate contributes no extent.
    for (int k = 1; k < 3; ++k)
        if (!(lo[k] <= hi[k])) lo[k] = hi[k] = 0.0f;
    const double dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
    // A box of 30 × 40 × 0 gives 25; one of 6 × 8 × 0 would give 5 and is raised to 10.
    const float r = static_cast<float>(std::max(std::sqrt(dx * dx + dy * dy + dz * dz) / 2.0, 10.0));
    return std::array<float, 4>{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2, r};
}

}  // namespace d3
}  // namespace qrv::app
