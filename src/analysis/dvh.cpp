#include "analysis/dvh.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "analysis/dvh_metric_internal.hpp"
#include "base/numeric.hpp"
#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::dvh {

namespace {

// A real converted to an index: negative and NaN give 0, too large saturates.
std::size_t saturating_index(double v) { return static_cast<std::size_t>(base::saturating_count(v)); }

// The running dose statistics of a part of a structure; the sum is added in storage order.
struct Stats {
    double sum = 0.0;
    std::uint64_t sampled = 0;
    std::uint64_t outside = 0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();

    void merge(const Stats& b) {
        sum += b.sum;
        sampled += b.sampled;
        outside += b.outside;
        lo = std::min(lo, b.lo);
        hi = std::max(hi, b.hi);
    }
    // One voxel's sample: into the outside count without a value (the histogram is of the part
    // inside the dose grid), else into the statistics and, as the next of this part's doses,
    // into `out[sampled]`.
    void add(std::optional<float> value, float* out) {
        if (!value) {
            ++outside;
            return;
        }
        const double d = static_cast<double>(*value);
        out[sampled] = *value;
        sum += d;
        ++sampled;
        if (d < lo) lo = d;
        if (d > hi) hi = d;
    }
};

// The bins a histogram on `dose` takes: the width asked for or the shown maximum / 2000, and the
// count that reaches that maximum.
struct Binning {
    double width = 0.0;
    std::size_t count = 0;
};

Result<Binning> binning(std::optional<double> bin_width, const rtdose::DoseGrid& dose) {
    // A dose however small keeps 2000 bins below its maximum; one without any positive value
    // gets bins of 1e-6 / 2000.
    double top = shown_max(dose);
    if (!(top > 0.0) || !std::isfinite(top)) top = 1e-6;
    const double width = bin_width.value_or(top / 2000.0);
    if (!std::isfinite(width) || !(width > 0.0))
        return fail(ErrorKind::InvalidArgument, "the bin width must be a positive number of dose units");
    const double wanted = bins_needed(top, width);
    if (!(wanted <= static_cast<double>(kMaxBins)))
        return fail(ErrorKind::InvalidArgument,
                    "the bin width {} needs {} bins, more than the {} a histogram may have ({} or wider fits)",
                    text::plain(width), text::plain(wanted), kMaxBins, text::plain(finest_bin_width(top)));
    return Binning{width, std::max<std::size_t>(2, static_cast<std::size_t>(wanted))};
}

// Moves each part's doses (part p holds `held[p]` values from `first[p]` on) to follow the
// previous part's, and drops the room left for voxels outside the dose grid.
void close_up(std::vector<float>& doses, std::span<const std::size_t> first, std::span<const std::uint64_t> held) {
    std::size_t at = 0;
    for (std::size_t p = 0; p < first.size(); ++p) {
        const auto n = static_cast<std::size_t>(held[p]);
        if (at != first[p])
            std::copy(doses.begin() + static_cast<std::ptrdiff_t>(first[p]),
                      doses.begin() + static_cast<std::ptrdiff_t>(first[p] + n),
                      doses.begin() + static_cast<std::ptrdiff_t>(at));
        at += n;
    }
    doses.resize(at);
}

// Voxel (i, j, k) of a lattice in the dose grid's frame, affine in the indices:
// start + i·di + j·dj + k·dk.
struct Mapping {
    geometry::Vec3 start, di, dj, dk;
    Mapping(const volume::Grid& grid, const rtdose::DoseGrid& dose) {
        const geometry::Vec3 to_u = dose.row_dir / dose.spacing[0];
        const geometry::Vec3 to_v = dose.col_dir / dose.spacing[1];
        const geometry::Vec3 to_w = dose.normal;
        auto uvw = [&](const geometry::Vec3& d) { return geometry::Vec3{d.dot(to_u), d.dot(to_v), d.dot(to_w)}; };
        start = uvw(grid.origin - dose.origin);
        di = uvw(grid.row_dir * grid.spacing.x);
        dj = uvw(grid.col_dir * grid.spacing.y);
        dk = uvw(grid.normal * grid.spacing.z);
    }
};

// The histogram from the structure's doses (in any order) and running statistics: the doses
// sorted, the bins counted from them, reaching the structure's maximum within kMaxBins.
Dvh finish(std::string_view name, std::array<std::uint8_t, 3> colour, const Stats& all, std::vector<float> doses,
           const Binning& bins, double vv, const rtdose::DoseGrid& dose) {
    // Ascending, a value that is not a number (from a dose scaled past a float's range) last.
    std::sort(doses.begin(), doses.end(), [](float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
    Dvh out;
    out.name = std::string(name);
    out.colour = colour;
    out.dose_label = dose.label;
    out.units = dose.units;
    out.bin_width = bins.width;
    std::size_t count = bins.count;
    if (!doses.empty()) {
        const double own = bins_needed(static_cast<double>(doses.back()), bins.width);
        count = std::max(count, static_cast<std::size_t>(std::min(own, static_cast<double>(kMaxBins))));
    }
    // Counted as whole numbers (exact below 2⁵³), then made volumes.
    out.bins.assign(count, 0.0);
    for (const float d : doses)
        out.bins[std::min(count - 1, saturating_index(std::floor(static_cast<double>(d) / bins.width)))] += 1.0;
    for (double& b : out.bins) b *= vv;
    out.volume_cc = vv * static_cast<double>(all.sampled + all.outside);
    out.outside_cc = vv * static_cast<double>(all.outside);
    out.voxel_cc = vv;
    if (all.sampled > 0) {
        out.min = std::isfinite(all.lo) ? all.lo : 0.0;
        out.max = std::isfinite(all.hi) ? all.hi : 0.0;
        out.mean = all.sum / static_cast<double>(all.sampled);
    }
    out.doses = std::move(doses);
    return out;
}

// Σ of the bins from each index to the top, added from the top down: suffix[i] = Σⱼ≥ᵢ bⱼ, with
// suffix[n] = 0.
std::vector<double> suffix_sums(const Dvh& d) {
    std::vector<double> s(d.bins.size() + 1, 0.0);
    for (std::size_t j = d.bins.size(); j-- > 0;) s[j] = s[j + 1] + d.bins[j];
    return s;
}

// The volume receiving at least `dose`, the part of the bin holding it counted as spread evenly;
// `suffix` comes from suffix_sums.
double volume_at(const Dvh& d, std::span<const double> suffix, double dose) {
    const std::size_t n = d.bins.size();
    if (!(dose > 0.0)) return suffix[0];
    const double t = dose / d.bin_width;
    const std::size_t i = saturating_index(std::floor(t));
    if (i >= n) return 0.0;
    return std::max(0.0, suffix[i] - (t - static_cast<double>(i)) * d.bins[i]);
}

// The upper edge of the highest bin holding volume, or one bin width when none does.
double top_of(const Dvh& d) {
    for (std::size_t k = d.bins.size(); k-- > 0;)
        if (d.bins[k] > 0.0) return static_cast<double>(k + 1) * d.bin_width;
    return d.bin_width;
}

// A CSV cell: quoted, inner quotes doubled, when it holds a comma, a double quote or a line break.
std::string cell(std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// The byte position and length of the first white-space character (any Unicode space), or
// npos when there is none.
std::pair<std::size_t, std::size_t> first_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c0 = static_cast<unsigned char>(s[i]);
        std::size_t len = c0 < 0x80 ? 1 : (c0 >> 5) == 0x6 ? 2 : (c0 >> 4) == 0xE ? 3 : (c0 >> 3) == 0x1E ? 4 : 1;
        len = std::min(len, s.size() - i);
        char32_t c = c0;
        if (len > 1) {
            c = c0 & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        if (text::is_space(c)) return {i, len};
        i += len;
    }
    return {std::string_view::npos, 0};
}

}  // namespace

// ---- histogram ---------------------------------------------------------------------------------

Result<Dvh> compute(std::string_view name, std::array<std::uint8_t, 3> colour, std::span<const std::uint8_t> mask,
                    std::optional<double> bin_width, const volume::Grid& grid, const rtdose::DoseGrid& dose) {
    const auto [nx, ny, nz] = grid.dims;
    if (nx != 0 && ny != 0 && (mask.size() / nx / ny != nz || mask.size() % (nx * ny) != 0))
        return fail(ErrorKind::InvalidArgument, "the mask does not match its lattice");
    if ((nx == 0 || ny == 0 || nz == 0) && !mask.empty())
        return fail(ErrorKind::InvalidArgument, "the mask does not match its lattice");

    QRV_TRY(const Binning bins, binning(bin_width, dose));
    const double vv = grid.spacing.x * grid.spacing.y * grid.spacing.z / 1000.0;
    const Mapping map(grid, dose);

    // Fixed chunks of slices (at most 64 of them, whatever the thread count), combined in order.
    // Each chunk's voxels are counted first, so that every chunk writes its doses into its own
    // part of one array of the structure's size.
    const std::size_t chunk = std::max<std::size_t>(1, (nz + 63) / 64);
    const std::size_t nchunks = nz == 0 ? 0 : (nz + chunk - 1) / chunk;
    const std::size_t plane = nx * ny;
    std::vector<std::size_t> first(nchunks + 1, 0);
    par::for_each_index(nchunks, [&](std::size_t c) {
        const auto* a = mask.data() + c * chunk * plane;
        const auto* b = mask.data() + std::min(nz, (c + 1) * chunk) * plane;
        first[c + 1] = static_cast<std::size_t>(std::count_if(a, b, [](std::uint8_t v) { return v != 0; }));
    });
    for (std::size_t c = 0; c < nchunks; ++c) first[c + 1] += first[c];
    std::vector<float> doses(first[nchunks]);
    std::vector<Stats> parts(nchunks);
    par::for_each_index(nchunks, [&](std::size_t c) {
        Stats& p = parts[c];
        float* out = doses.data() + first[c];
        for (std::size_t k = c * chunk; k < std::min(nz, (c + 1) * chunk); ++k) {
            for (std::size_t j = 0; j < ny; ++j) {
                const std::uint8_t* row = mask.data() + (k * ny + j) * nx;
                const geometry::Vec3 base =
                    map.start + map.dj * static_cast<double>(j) + map.dk * static_cast<double>(k);
                for (std::size_t i = 0; i < nx; ++i) {
                    if (row[i] == 0) continue;
                    const geometry::Vec3 q = base + map.di * static_cast<double>(i);
                    p.add(dose.sample_uvw(q.x, q.y, q.z), out);
                }
            }
        }
    });
    Stats all;
    std::vector<std::uint64_t> held(nchunks);
    for (std::size_t c = 0; c < nchunks; ++c) {
        all.merge(parts[c]);
        held[c] = parts[c].sampled;
    }
    if (all.sampled == 0 && all.outside == 0)
        return fail(ErrorKind::InvalidArgument, "'{}' has no voxels on this lattice", name);
    close_up(doses, std::span(first).first(nchunks), held);
    return finish(name, colour, all, std::move(doses), bins, vv, dose);
}

Result<std::vector<Result<Dvh>>> compute_boxes(std::span<const BoxStructure> structures,
                                               std::optional<double> bin_width, const volume::Grid& lattice,
                                               const rtdose::DoseGrid& dose, progress::Progress& progress) {
    QRV_TRY(const Binning bins, binning(bin_width, dose));
    const std::size_t ns = structures.size();
    std::vector<Result<Dvh>> out;
    out.reserve(ns);
    if (ns == 0) return out;
    const double vv = lattice.spacing.x * lattice.spacing.y * lattice.spacing.z / 1000.0;
    const Mapping map(lattice, dose);

    // The chunks of slices `compute` sums over (counted from the lattice's first slice, continued
    // past its ends), so that every structure's sums are added in the same order as there.
    const auto nz = static_cast<std::ptrdiff_t>(lattice.dims[2]);
    const std::ptrdiff_t chunk = std::max<std::ptrdiff_t>(1, (nz + 63) / 64);
    const auto chunk_of = [&](std::ptrdiff_t k) { return k >= 0 ? k / chunk : -((-k + chunk - 1) / chunk); };
    std::ptrdiff_t z0 = std::numeric_limits<std::ptrdiff_t>::max(), z1 = std::numeric_limits<std::ptrdiff_t>::min();
    std::ptrdiff_t x0 = z0, x1 = z1;
    for (const BoxStructure& s : structures) {
        z0 = std::min(z0, s.fill->lo[2]), z1 = std::max(z1, s.fill->hi[2]);
        x0 = std::min(x0, s.fill->lo[0]), x1 = std::max(x1, s.fill->hi[0]);
    }
    const std::ptrdiff_t c0 = chunk_of(z0), c1 = chunk_of(z1);
    const auto nchunks = static_cast<std::size_t>(c1 - c0 + 1);
    const auto span_x = static_cast<std::size_t>(x1 - x0 + 1);

    // Each structure's slices of chunk c, filled into a box buffer of the task's own:
    // `on_slice(k, ja, jb)` before the structures of slice k (their boxes' rows ja..jb), then
    // `on_box(s, k, fill, box)` for each structure that sets a voxel there. False when cancelled.
    const auto walk = [&](std::size_t c, std::vector<std::uint8_t>& box, auto&& on_slice, auto&& on_box) {
        const std::ptrdiff_t ka = std::max(z0, (c0 + static_cast<std::ptrdiff_t>(c)) * chunk);
        const std::ptrdiff_t kb = std::min(z1 + 1, (c0 + static_cast<std::ptrdiff_t>(c) + 1) * chunk);
        for (std::ptrdiff_t k = ka; k < kb; ++k) {
            if (progress.cancelled()) return false;
            std::ptrdiff_t ja = std::numeric_limits<std::ptrdiff_t>::max(),
                           jb = std::numeric_limits<std::ptrdiff_t>::min();
            for (std::size_t s = 0; s < ns; ++s) {
                const segmentation::RoiFill& f = *structures[s].fill;
                if (k < f.lo[2] || k > f.hi[2]) continue;
                ja = std::min(ja, f.lo[1]), jb = std::max(jb, f.hi[1]);
            }
            if (ja > jb) continue;
            on_slice(k, ja, jb);
            for (std::size_t s = 0; s < ns; ++s) {
                const segmentation::RoiFill& f = *structures[s].fill;
                if (k < f.lo[2] || k > f.hi[2]) continue;
                box.resize(f.width() * f.height());
                if (f.fill(k, box)) on_box(s, k, f, box);
            }
        }
        return true;
    };

    // First the voxels of each structure in each chunk, so that each chunk writes the structure's
    // doses into its own part of one array of the structure's size: a request holds its answers'
    // doses and little more.
    std::vector<std::size_t> first(nchunks * ns, 0);  // chunk by chunk, the structures of each
    par::for_each_index(nchunks, [&](std::size_t c) {
        std::vector<std::uint8_t> box;
        walk(
            c, box, [](std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t) {},
            [&](std::size_t s, std::ptrdiff_t, const segmentation::RoiFill&, std::span<const std::uint8_t> b) {
                first[c * ns + s] +=
                    static_cast<std::size_t>(std::count_if(b.begin(), b.end(), [](std::uint8_t v) { return v != 0; }));
            });
    });
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
    std::vector<std::vector<float>> doses(ns);
    for (std::size_t s = 0; s < ns; ++s) {
        std::size_t total = 0;
        for (std::size_t c = 0; c < nchunks; ++c) total += std::exchange(first[c * ns + s], total);
        doses[s].resize(total);
    }

    std::vector<Stats> stats(nchunks * ns);
    std::atomic<std::size_t> done{0};
    par::for_each_index(nchunks, [&](std::size_t c) {
        // The dose at each voxel of the slice's part that the structures' boxes cover, sampled
        // when a structure first needs it: 0 not yet, 1 a value, 2 outside the dose grid. Each
        // structure's voxels are added in their order (rows ascending, columns ascending within a
        // row), and each voxel is sampled once however many structures hold it.
        std::vector<float> sample;
        std::vector<std::uint8_t> state;
        std::vector<std::uint8_t> box;
        std::ptrdiff_t ja = 0;
        const auto on_slice = [&](std::ptrdiff_t, std::ptrdiff_t a, std::ptrdiff_t b) {
            ja = a;
            const auto rows = static_cast<std::size_t>(b - a + 1);
            sample.resize(rows * span_x);
            state.assign(rows * span_x, std::uint8_t{0});
        };
        const auto on_box = [&](std::size_t s, std::ptrdiff_t k, const segmentation::RoiFill& f,
                                std::span<const std::uint8_t> b) {
            Stats& st = stats[c * ns + s];
            float* to = doses[s].data() + first[c * ns + s];
            const std::size_t w = f.width(), h = f.height();
            const geometry::Vec3 at_k = map.start + map.dk * static_cast<double>(k);
            for (std::size_t jj = 0; jj < h; ++jj) {
                const std::ptrdiff_t j = f.lo[1] + static_cast<std::ptrdiff_t>(jj);
                const std::uint8_t* row = b.data() + jj * w;
                const std::size_t line = static_cast<std::size_t>(j - ja) * span_x;
                const geometry::Vec3 base = at_k + map.dj * static_cast<double>(j);
                for (std::size_t ii = 0; ii < w; ++ii) {
                    if (row[ii] == 0) continue;
                    const std::ptrdiff_t i = f.lo[0] + static_cast<std::ptrdiff_t>(ii);
                    const std::size_t at = line + static_cast<std::size_t>(i - x0);
                    if (state[at] == 0) {
                        const geometry::Vec3 q = base + map.di * static_cast<double>(i);
                        const auto value = dose.sample_uvw(q.x, q.y, q.z);
                        state[at] = value ? 1 : 2;
                        sample[at] = value.value_or(0.0f);
                    }
                    st.add(state[at] == 1 ? std::optional<float>(sample[at]) : std::nullopt, to);
                }
            }
        };
        if (!walk(c, box, on_slice, on_box)) return;
        const std::size_t n = ++done;
        progress.report(fmt::format("DVH of {} structures on {}", ns, dose.label),
                        static_cast<float>(n) / static_cast<float>(nchunks));
    });
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");

    std::vector<std::optional<Result<Dvh>>> results(ns);
    par::for_each_index(ns, [&](std::size_t s) {
        Stats all;
        std::vector<std::size_t> starts(nchunks);
        std::vector<std::uint64_t> held(nchunks);
        for (std::size_t c = 0; c < nchunks; ++c) {
            all.merge(stats[c * ns + s]);
            starts[c] = first[c * ns + s];
            held[c] = stats[c * ns + s].sampled;
        }
        if (all.sampled == 0 && all.outside == 0) {
            results[s].emplace(
                fail(ErrorKind::InvalidArgument, "'{}' has no voxels on this lattice", structures[s].name));
            return;
        }
        close_up(doses[s], starts, held);
        results[s].emplace(finish(structures[s].name, structures[s].colour, all, std::move(doses[s]), bins, vv, dose));
    });
    for (auto& r : results) out.push_back(std::move(*r));
    return out;
}

Result<volume::Grid> dose_lattice(const rtdose::DoseGrid& dose) {
    if (dose.cols == 0 || dose.rows == 0 || dose.frames == 0 || dose.frame_offsets.size() != dose.frames)
        return fail(ErrorKind::InvalidArgument, "the dose grid has no voxels to fill structures on");
    if (dose.frames < 2)
        return fail(ErrorKind::InvalidArgument,
                    "the dose grid has one frame, which gives no slice spacing to fill structures with");
    const double step = (dose.frame_offsets.back() - dose.frame_offsets.front()) / static_cast<double>(dose.frames - 1);
    if (!(step > 1e-6) || !std::isfinite(step))
        return fail(ErrorKind::InvalidArgument, "the dose grid's frames do not advance along its normal");
    for (std::size_t k = 0; k < dose.frames; ++k) {
        const double off = dose.frame_offsets[k] - dose.frame_offsets.front() - static_cast<double>(k) * step;
        if (!(std::abs(off) <= 0.01 * step))
            return fail(ErrorKind::InvalidArgument,
                        "the dose grid's frames are not evenly spaced (frame {} lies {} mm off a {} mm step), so it "
                        "is no lattice to fill structures on",
                        k + 1, text::plain(std::round(off * 1000.0) / 1000.0), text::plain(step));
    }
    volume::Grid g;
    g.frame_of_reference_uid = dose.frame_of_reference_uid;
    g.dims = {dose.cols, dose.rows, dose.frames};
    g.spacing = {dose.spacing[0], dose.spacing[1], step};
    g.origin = dose.origin;
    g.row_dir = dose.row_dir;
    g.col_dir = dose.col_dir;
    g.normal = dose.normal;
    return g;
}

Status same_frame(std::string_view structure_frame, const rtdose::DoseGrid& dose) {
    if (structure_frame.empty() || dose.frame_of_reference_uid.empty() ||
        structure_frame == dose.frame_of_reference_uid)
        return {};
    return fail(ErrorKind::InvalidArgument,
                "the structure set's frame of reference {} is not the dose's ({}), so its contours do not lie in the "
                "dose's space",
                structure_frame, dose.frame_of_reference_uid);
}

std::vector<std::pair<double, double>> Dvh::cumulative() const {
    double remaining = 0.0;
    for (double b : bins) remaining += b;
    std::vector<std::pair<double, double>> out;
    out.reserve(bins.size() + 1);
    for (std::size_t j = 0; j < bins.size(); ++j) {
        out.emplace_back(static_cast<double>(j) * bin_width, remaining);
        remaining -= bins[j];
    }
    out.emplace_back(static_cast<double>(bins.size()) * bin_width, std::max(remaining, 0.0));
    return out;
}

// ---- metrics -----------------------------------------------------------------------------------

std::optional<std::string> Metric::unanswered(const Dvh& dvh, std::optional<double> prescription) const {
    if (needs_prescription(kind) && !(prescription && *prescription > 0.0))
        return fmt::format("{} is a percentage of the prescription, and no plan gives one (ask for V{}Gy for a dose)",
                           label(), text::plain(x));
    if (kind == Kind::DoseCc && x > dvh.in_grid_cc() * (1.0 + 1e-9)) {
        const auto cc = [](double v) { return text::plain(std::round(v * 1000.0) / 1000.0); };
        if (dvh.outside_cc > 0.0)
            return fmt::format("{} asks for {} cm³, more than the {} cm³ of the structure inside the dose grid",
                               label(), text::plain(x), cc(dvh.in_grid_cc()));
        return fmt::format("{} asks for {} cm³, more than the structure's {} cm³", label(), text::plain(x),
                           cc(dvh.volume_cc));
    }
    return std::nullopt;
}

double Metric::evaluate(const Dvh& d) const { return evaluate(d, std::nullopt); }

namespace {

// Metrics read from the voxels' own doses: the n voxels of the part inside the dose grid, each of
// `voxel_cc`, ascending. The dose `v` cm³ receive is the least dose of the fewest hottest voxels
// that hold v (the maximum for none, the minimum for all); the volume at `dose` or more is that of
// the voxels there.
double exact_dose(const Dvh& d, double v) {
    const std::size_t n = d.doses.size();
    if (!(v > 0.0) || !(d.voxel_cc > 0.0)) return d.max;
    // The voxel count that holds v, a rounding's worth above a whole count taken as it.
    const double need = std::ceil(v / d.voxel_cc - 1e-9);
    if (need >= static_cast<double>(n)) return d.min;
    return static_cast<double>(d.doses[n - static_cast<std::size_t>(std::max(1.0, need))]);
}

double exact_volume(const Dvh& d, double dose) {
    if (!(dose > 0.0)) return static_cast<double>(d.doses.size()) * d.voxel_cc;
    const auto from = std::lower_bound(d.doses.begin(), d.doses.end(), dose,
                                       [](float v, double x) { return static_cast<double>(v) < x; });
    return static_cast<double>(d.doses.end() - from) * d.voxel_cc;
}

}  // namespace

double Metric::evaluate(const Dvh& d, std::optional<double> prescription) const {
    // Every dose metric is of the part inside the dose grid, as the bins and the extremes are.
    const double total = d.in_grid_cc();
    const std::size_t n = d.bins.size();
    if (unanswered(d, prescription)) return std::numeric_limits<double>::quiet_NaN();
    switch (kind) {
        case Kind::Volume: return d.volume_cc;
        case Kind::Dmin: return d.min;
        case Kind::Dmean: return d.mean;
        case Kind::Dmax: return d.max;
        case Kind::DosePct:
        case Kind::DoseCc: {
            const double v = kind == Kind::DosePct ? x / 100.0 * total : x;
            if (!d.doses.empty()) return exact_dose(d, v);
            // The dose received by no volume at all is the maximum; by all of it, the minimum.
            if (v <= 0.0) return d.max;
            double sum = 0.0;
            for (double b : d.bins) sum += b;
            if (v >= sum * (1.0 - 1e-12)) return d.min;
            double passed = 0.0;
            for (std::size_t i = n; i-- > 0;) {
                const double b = d.bins[i];
                if (passed + b >= v) {
                    const double f = b > 0.0 ? (v - passed) / b : 0.0;
                    // Within the bins holding the extremes, the curve runs between them.
                    return std::clamp((static_cast<double>(i) + 1.0 - f) * d.bin_width, d.min, d.max);
                }
                passed += b;
            }
            return d.min;
        }
        case Kind::VolPct:
        case Kind::VolCc:
        case Kind::VolRx: {
            const double dose = kind == Kind::VolRx ? x / 100.0 * *prescription : x;
            // The bins' sum and the in-grid volume differ by rounding only: the whole part is
            // 100 % as it is, not 99.99999999999996.
            const double volume =
                std::min(d.doses.empty() ? volume_at(d, suffix_sums(d), dose) : exact_volume(d, dose), total);
            if (kind == Kind::VolCc) return volume;
            if (!(total > 0.0)) return 0.0;
            const double pct = volume / total * 100.0;
            return std::abs(pct - 100.0) < 1e-9 ? 100.0 : pct;
        }
    }
    return 0.0;
}

std::string nice_units(std::string_view units) {
    std::string u = text::upper(units);
    if (u.empty() || u == "GY") return "Gy";
    if (u == "RELATIVE") return "%";
    return u;
}

// ---- tables --------------------------------------------------------------------------------------

std::string curves_csv(std::span<const Dvh> dvhs, bool relative) {
    if (dvhs.empty()) return {};
    double step = dvhs.front().bin_width;
    double dmax = 0.0;
    for (const Dvh& d : dvhs) {
        step = std::min(step, d.bin_width);
        dmax = std::max(dmax, top_of(d));
    }
    const std::size_t rows = std::clamp<std::size_t>(saturating_index(std::ceil(dmax / step)), 1, 100000);

    std::vector<std::vector<double>> suffixes;
    suffixes.reserve(dvhs.size());
    for (const Dvh& d : dvhs) suffixes.push_back(suffix_sums(d));

    std::string out = fmt::format("Dose [{}]", nice_units(dvhs.front().units));
    for (const Dvh& d : dvhs) {
        const std::string label = d.dose_label.empty() ? std::string() : fmt::format(" ({})", d.dose_label);
        out += ',';
        out += cell(fmt::format("{} [{}]{}", d.name, relative ? "%" : "cm³", label));
    }
    out += '\n';
    for (std::size_t r = 0; r <= rows; ++r) {
        const double dose = static_cast<double>(r) * step;
        fmt::format_to(std::back_inserter(out), "{:.4f}", dose);
        for (std::size_t k = 0; k < dvhs.size(); ++k) {
            const Dvh& d = dvhs[k];
            double v = volume_at(d, suffixes[k], dose);
            if (relative) v = d.volume_cc > 0.0 ? v / d.volume_cc * 100.0 : 0.0;
            fmt::format_to(std::back_inserter(out), ",{:.4f}", v);
        }
        out += '\n';
    }
    return out;
}

std::string metrics_csv(std::span<const Dvh> dvhs, std::span<const Metric> metrics,
                        std::optional<double> prescription) {
    const std::string dose_units = dvhs.empty() ? std::string("Gy") : nice_units(dvhs.front().units);
    std::string out = "Structure,Dose";
    for (const Metric& m : metrics) {
        out += ',';
        out += cell(fmt::format("{} [{}]", m.label(), unit_text(m.kind, dose_units)));
    }
    out += '\n';
    for (const Dvh& d : dvhs) {
        out += cell(d.name);
        out += ',';
        out += cell(d.dose_label);
        for (const Metric& m : metrics) {
            const double v = m.evaluate(d, prescription);
            if (std::isfinite(v))
                fmt::format_to(std::back_inserter(out), ",{:.4f}", v);
            else
                out += ',';
        }
        out += '\n';
    }
    return out;
}

// ---- protocols -------------------------------------------------------------------------------------

bool Constraint::matches(std::string_view name) const {
    const std::string pattern = text::lower(structure);
    const std::string lowered = text::lower(name);
    const std::string_view p = pattern;
    const std::string_view n = lowered;
    if (p.empty()) return n.empty();
    const bool head = p.front() == '*';
    const bool tail = p.size() > 1 && p.back() == '*';
    if (head && tail) return n.find(p.substr(1, p.size() - 2)) != std::string_view::npos;
    if (p == "*") return true;
    if (tail) return n.starts_with(p.substr(0, p.size() - 1));
    if (head) return n.ends_with(p.substr(1));
    return n == p;
}

std::string Constraint::to_line() const {
    const bool spaced = first_space(structure).first != std::string_view::npos;
    const std::string name = spaced ? fmt::format("\"{}\"", structure) : structure;
    return fmt::format("{} {} {} {}", name, metric.label(), at_least ? ">=" : "<=", trim(limit));
}

std::string write_protocol(std::span<const Constraint> constraints) {
    std::string out = "# One constraint per line: STRUCTURE METRIC <=|>= LIMIT\n";
    for (const Constraint& c : constraints) {
        out += c.to_line();
        out += '\n';
    }
    return out;
}

std::vector<Constraint> parse_protocol(std::string_view text_in) {
    std::vector<Constraint> out;
    std::size_t pos = 0;
    while (pos <= text_in.size()) {
        const std::size_t end = text_in.find('\n', pos);
        std::string_view line = text_in.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text_in.size() + 1 : end + 1;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = text::trim(line);
        if (line.empty()) continue;

        std::string structure;
        std::string_view rest;
        if (line.front() == '"') {
            const std::size_t close = line.find('"', 1);
            if (close == std::string_view::npos) continue;
            structure = std::string(line.substr(1, close - 1));
            rest = line.substr(close + 1);
        } else {
            const auto [at, len] = first_space(line);
            if (at == std::string_view::npos) continue;
            structure = std::string(line.substr(0, at));
            rest = line.substr(at + len);
        }
        const std::vector<std::string_view> words = text::split_ws(rest);
        if (words.size() < 3) continue;
        const auto metric = Metric::parse(words[0]);
        if (!metric) continue;
        bool at_least;
        if (words[1] == "<" || words[1] == "<=")
            at_least = false;
        else if (words[1] == ">" || words[1] == ">=")
            at_least = true;
        else
            continue;
        const auto limit = detail::read_number(words[2]);
        if (!limit) continue;
        out.push_back(Constraint{*metric, std::move(structure), *limit, at_least});
    }
    return out;
}

std::vector<Verdict> check(std::span<const Constraint> constraints, std::span<const Dvh> dvhs,
                           std::optional<double> prescription) {
    std::vector<Verdict> out;
    out.reserve(constraints.size());
    for (const Constraint& c : constraints) {
        Verdict v;
        v.constraint = c;
        for (const Dvh& d : dvhs) {
            if (!c.matches(d.name)) continue;
            v.matched = d.name;
            if (auto why = c.metric.unanswered(d, prescription)) {
                v.reason = std::move(*why);
                break;
            }
            const double value = c.metric.evaluate(d, prescription);
            v.value = value;
            v.pass = c.at_least ? value >= c.limit : value <= c.limit;
            break;
        }
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace qrv::dvh
