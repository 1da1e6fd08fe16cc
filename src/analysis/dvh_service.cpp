#include "analysis/dvh_service.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/par.hpp"
#include "base/text.hpp"
#include "masks/segmentation.hpp"

namespace qrv::dvh::service {

Result<std::vector<Metric>> read_metrics(std::span<const std::string> texts) {
    if (texts.empty()) return std::vector<Metric>(kDefaultMetrics.begin(), kDefaultMetrics.end());
    std::vector<Metric> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) {
        QRV_TRY(const Metric m, Metric::read(t));
        out.push_back(m);
    }
    return out;
}

std::optional<volume::Grid> image_lattice(const loader::LoadedStudy& study) {
    if (study.series.empty() || !study.volume) return std::nullopt;
    const auto& dims = study.volume->dims;
    if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) return std::nullopt;
    return study.volume->grid();
}

Result<std::vector<workflow::select::Structure>> choose(const loader::LoadedStudy& study,
                                                        std::span<const std::string> names) {
    std::vector<workflow::select::Structure> out;
    if (names.empty()) {
        for (const auto& e : workflow::select::list(study))
            if (auto s = workflow::select::structure(study, e)) out.push_back(std::move(*s));
        return out;
    }
    for (const std::string& n : names) {
        auto s = workflow::select::find(study, n);
        if (!s) return fail(ErrorKind::NotFound, "no structure named '{}'", n);
        out.push_back(std::move(*s));
    }
    return out;
}

Status check_bin_width(std::optional<double> bin_width, std::span<const rtdose::DoseGrid> doses) {
    if (!bin_width) return {};
    const double w = *bin_width;
    if (!std::isfinite(w) || !(w > 0.0))
        return fail(ErrorKind::InvalidArgument, "the bin width must be a positive number of dose units");
    for (const auto& dose : doses) {
        const double wanted = bins_needed(static_cast<double>(dose.max_dose), w);
        if (!(wanted <= static_cast<double>(kMaxBins)))
            return fail(ErrorKind::InvalidArgument, "bin width {} asks for {} bins; the most is {}", text::plain(w),
                        text::plain(wanted), kMaxBins);
    }
    return {};
}

namespace {

// One structure's outcome on one dose: a histogram or the reason there is none.
struct Outcome {
    std::optional<Dvh> dvh;
    std::string reason;
};

// A structure's voxels and the lattice they lie on: a contoured structure filled in, a segment's
// own mask.
struct Voxels {
    std::vector<std::uint8_t> filled;
    const std::vector<std::uint8_t>* segment = nullptr;
    const volume::Grid* grid = nullptr;
    const std::vector<std::uint8_t>& mask() const { return segment ? *segment : filled; }
};

// The structure's voxels on `lattice` (a segment keeps its own lattice), or the reason there are
// none.
Result<Voxels> voxels(const workflow::select::Structure& s, const volume::Grid& lattice, bool dose_lattice) {
    if (const auto* roi = std::get_if<rtstruct::Roi>(&s.geometry)) {
        auto m = segmentation::rasterize_roi(lattice, *roi);
        if (!m) return fail("'{}' fills no voxel of the {} lattice", s.name, dose_lattice ? "dose grid's" : "image");
        return Voxels{std::move(*m), nullptr, &lattice};
    }
    const auto& seg = std::get<workflow::select::SegmentGeometry>(s.geometry);
    return Voxels{{}, &seg.mask, &seg.grid};
}

}  // namespace

Result<Answer> run(const Request& request, progress::Progress& progress) {
    if (request.doses.empty()) return fail(ErrorKind::InvalidArgument, "there is no dose grid to evaluate");
    QRV_CHECK(check_bin_width(request.bin_width, request.doses));
    // Without an image, every dose grid is its own structures' lattice.
    std::vector<volume::Grid> lattices;
    if (!request.image) {
        lattices.reserve(request.doses.size());
        for (const auto& dose : request.doses) {
            auto g = dose_lattice(dose);
            if (!g)
                return fail(ErrorKind::InvalidArgument, "the study holds no image series, and {}", g.error().chain());
            lattices.push_back(std::move(*g));
        }
    }
    const auto lattice_of = [&](std::size_t d) -> const volume::Grid& {
        return request.image ? *request.image : lattices[d];
    };

    const std::size_t total = request.doses.size() * request.structures.size();
    std::atomic<std::size_t> counter{0};
    auto per = par::map_index(request.structures.size(), [&](std::size_t s) {
        std::vector<Outcome> out(request.doses.size());
        const workflow::select::Structure& st = request.structures[s];
        std::optional<Result<Voxels>> filled;
        for (std::size_t d = 0; d < request.doses.size(); ++d) {
            if (progress.cancelled()) return out;
            const rtdose::DoseGrid& dose = request.doses[d];
            const std::size_t done = counter++;
            progress.report(fmt::format("DVH of {} on {}", st.name, dose.label),
                            std::min(1.0f, static_cast<float>(done) / static_cast<float>(total)));
            if (auto same = same_frame(st.frame_of_reference_uid, dose); !same) {
                out[d].reason = same.error().chain();
                continue;
            }
            // On the image lattice a structure is filled once for every dose.
            if (!filled || !request.image) filled = voxels(st, lattice_of(d), !request.image);
            if (!*filled) {
                out[d].reason = filled->error().chain();
                continue;
            }
            auto h = compute(st.name, st.colour, (*filled)->mask(), request.bin_width, *(*filled)->grid, dose);
            if (!h) {
                out[d].reason = h.error().chain();
                continue;
            }
            out[d].dvh = std::move(*h);
        }
        return out;
    });
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");

    Answer a;
    a.metrics = request.metrics;
    for (std::size_t d = 0; d < request.doses.size(); ++d)
        for (std::size_t s = 0; s < per.size(); ++s) {
            Outcome& o = per[s][d];
            if (!o.dvh) {
                a.skipped.push_back({request.structures[s].name, s, d, std::move(o.reason)});
                continue;
            }
            Computed c;
            c.values.reserve(request.metrics.size());
            for (const Metric& m : request.metrics) c.values.push_back(m.evaluate(*o.dvh));
            c.dvh = std::move(*o.dvh);
            c.structure = s;
            c.dose = d;
            a.computed.push_back(std::move(c));
        }
    if (!request.image) a.notes.emplace_back(kDoseLatticeNote);
    progress.report("Done", 1.0f);
    return a;
}

}  // namespace qrv::dvh::service
