#include "analysis/group.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "registration/register.hpp"

namespace qrv::workflow::group {

RegFigures figures_of(const registration::RegistrationResult& r) {
    RegFigures f;
    f.metric = std::string(registration::metric_label(r.metric));
    f.start = r.initial_metric;
    f.end = r.final_metric;
    f.iterations = static_cast<unsigned>(std::min<std::uint64_t>(r.iterations, 0xFFFFFFFFu));
    f.seconds = r.elapsed_s;
    f.warnings = r.warnings;
    return f;
}

Result<GroupOutcome> run(GroupRequest request, progress::Progress& progress) {
    GroupOutcome out;
    out.group_name = std::move(request.group_name);
    out.source_uid = std::move(request.source_uid);
    out.group_index = request.group_index;
    out.source_slot = request.source_slot;
    if (request.phases.empty()) return out;
    if (!request.source_volume) return fail(ErrorKind::InvalidArgument, "no source image to propagate from");
    if (request.keep_shape)
        for (auto& s : request.subjects) s.keep_shape = true;

    const volume::Grid source_grid = request.source_volume->grid();
    const std::size_t count = request.phases.size();
    const float n = static_cast<float>(count);
    for (std::size_t k = 0; k < count; ++k) {
        const auto& [label, info] = request.phases[k];
        const float kf = static_cast<float>(k);
        auto in_phase = [&](Error e) { return std::unexpected(std::move(e).context("phase '{}'", label)); };

        progress.set_range(kf / n, 0.25f / n);
        progress.set(fmt::format("Phase {}: loading ({}/{})", label, k + 1, count));
        auto loaded = loader::load_series_volume(info, progress);
        if (!loaded) return in_phase(std::move(loaded.error()));
        const volume::Volume& phase = loaded->volume;

        PhaseOutcome po;
        po.phase = label;
        po.series_uid = info.series_instance_uid;
        po.study_uid = info.study_instance_uid;
        po.grid = phase.grid();
        if (k < request.reuse.size() && request.reuse[k]) {
            po.transform = request.reuse[k];
            po.note = "transform reused";
        } else {
            progress.set_range((kf + 0.25f) / n, 0.55f / n);
            progress.set(fmt::format("Phase {}: registering ({}/{})", label, k + 1, count));
            auto reg = registration::register_images(phase, *request.source_volume, request.params, progress);
            if (!reg) return in_phase(std::move(reg.error()));
            po.transform = reg->transform;
            po.note = reg->metric_line();
            po.figures = figures_of(*reg);
        }
        if (!request.subjects.empty()) {
            progress.set_range((kf + 0.80f) / n, 0.20f / n);
            progress.set(fmt::format("Phase {}: propagating ({}/{})", label, k + 1, count));
            auto carried = propagate::propagate(source_grid, po.grid, *po.transform, false, request.subjects, progress);
            if (!carried) return in_phase(std::move(carried.error()));
            for (auto& p : *carried) request.finish.apply(p, po.grid, progress);
            po.propagated = std::move(*carried);
        }
        out.phases.push_back(std::move(po));
    }
    return out;
}

}  // namespace qrv::workflow::group
