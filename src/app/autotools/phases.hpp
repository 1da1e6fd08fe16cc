// One tool run over every phase of a 4D group, on the job thread: per-phase progress, the
// displayed phase's volume shared rather than loaded again, cancellation before each phase and
// failures wrapped with the phase they happened on.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/state/autotools/state.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "study/loader.hpp"

namespace qrv::app::seg_engines {

// Runs `tool(volume, progress)` on each phase in turn and pairs each result with its phase's
// identity. The inputs are consumed; only one phase volume is held at a time. Fails with
// "cancelled" (checked before each phase) or with the first failure under "phase '{}' of {}".
template <class R, class Tool>
Result<std::vector<std::pair<PhaseInfo, R>>> run_on_phases(const std::string& group, std::vector<PhaseInput> inputs,
                                                           progress::Progress& progress, Tool&& tool) {
    std::vector<std::pair<PhaseInfo, R>> out;
    out.reserve(inputs.size());
    const std::size_t n = inputs.size();
    for (std::size_t i = 0; i < n; ++i) {
        PhaseInput& in = inputs[i];
        const float start = static_cast<float>(i) / static_cast<float>(n);
        const float span = 1.0f / static_cast<float>(n);
        progress.set_base(start, span);
        progress.set_prefix(fmt::format("Phase {} ({}/{}): ", in.label, i + 1, n));
        if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        std::shared_ptr<const volume::Volume> vol = std::move(in.volume);
        if (!vol) {
            progress.set("loading");
            auto loaded = loader::load_series_volume(in.series, progress);
            if (!loaded) return std::unexpected(loaded.error().context("phase '{}' of {}", in.label, group));
            vol = std::make_shared<const volume::Volume>(std::move(loaded->volume));
        }
        auto r = tool(*vol, progress);
        if (!r) return std::unexpected(r.error().context("phase '{}' of {}", in.label, group));
        PhaseInfo info;
        info.label = std::move(in.label);
        info.series_uid = in.series.series_instance_uid;
        info.study_uid = in.series.study_instance_uid;
        info.grid = vol->grid();
        info.group = group;
        vol.reset();
        out.emplace_back(std::move(info), std::move(*r));
    }
    progress.set_prefix("");
    progress.set_base(0.0f, 1.0f);
    return out;
}

}  // namespace qrv::app::seg_engines
