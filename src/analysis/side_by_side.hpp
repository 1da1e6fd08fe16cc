// The phases of a multi-phase workflow run side by side on the pool: each phase works on a
// progress object of its own (the loops of its registrations and propagations share the pool),
// a cancel of the job's progress reaches every phase within a few milliseconds, and the job's
// progress follows the first phase not yet done and reports a phase done only once every phase
// before it is, so that it rises in phase order whichever phase ends first.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "base/progress.hpp"

namespace qrv::workflow {

// Calls run(k, own) for every k in [0, n) side by side and gives the results in index order.
// `label(k)` names phase k in the "{label}: done (i/n)" texts that `progress` shows.
template <class Run, class Label>
auto side_by_side(std::size_t n, progress::Progress& progress, Run&& run, Label&& label) {
    std::vector<std::unique_ptr<progress::Progress>> own(n);
    for (auto& p : own) p = std::make_unique<progress::Progress>();
    std::mutex done_mutex;
    std::vector<bool> done(n, false);
    std::size_t reported = 0;
    // The relay: every few milliseconds the job's progress shows the first phase not yet done (its
    // text and its share of the run), and once the job is cancelled every phase's own progress is.
    // It ends with the call, however the call ends.
    struct Relay {
        std::atomic<bool> finished{false};
        std::thread thread;
        ~Relay() {
            finished.store(true, std::memory_order_release);
            if (thread.joinable()) thread.join();
        }
    } relay;
    relay.thread = std::thread([&] {
        std::string shown;
        float shown_fraction = -1.0f;
        bool relayed = false;
        while (!relay.finished.load(std::memory_order_acquire)) {
            if (!relayed && progress.cancelled()) {
                for (auto& p : own) p->cancel();
                relayed = true;
            }
            {
                const std::lock_guard lock(done_mutex);
                if (reported < n) {
                    const auto finished_phases = static_cast<std::size_t>(std::count(done.begin(), done.end(), true));
                    std::string text =
                        fmt::format("{} ({} of {} phases done)", own[reported]->get(), finished_phases, n);
                    const float f = std::clamp(own[reported]->fraction(), 0.0f, 1.0f);
                    const float overall = (static_cast<float>(reported) + f) / static_cast<float>(n);
                    if (text != shown || overall != shown_fraction) {
                        progress.report(text, overall);
                        shown = std::move(text);
                        shown_fraction = overall;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto out = par::map_index(n, [&](std::size_t k) {
        if (progress.cancelled()) own[k]->cancel();
        auto r = run(k, *own[k]);
        const std::lock_guard lock(done_mutex);
        done[k] = true;
        while (reported < n && done[reported]) {
            ++reported;
            progress.report(fmt::format("{}: done ({}/{})", label(reported - 1), reported, n),
                            static_cast<float>(reported) / static_cast<float>(n));
        }
        return r;
    });
    return out;
}

}  // namespace qrv::workflow
