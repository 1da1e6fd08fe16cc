// The phases of a multi-phase workflow run side by side on the pool: each phase works on a
// progress object of its own (the loops of its registrations and propagations share the pool),
// a cancel of the job's progress reaches every phase within a few milliseconds, and the job's
// progress follows the first phase not yet done and reports a phase done only once every phase
// before it is, so that it rises in phase order whichever phase ends first. The job's fraction is
// the phases' mean (a phase done counts whole), so it moves whenever any phase does.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "base/progress.hpp"

namespace qrv::workflow {

// Calls run(k, own) for every k in [0, n) side by side and gives the results in index order.
// `label(k)` names item k in the "{label}: done (i/n)" texts that `progress` shows; `items` names
// what the items are in the "({} of {} {items} done)" after the text of the first not done.
template <class Run, class Label>
auto side_by_side(std::size_t n, progress::Progress& progress, Run&& run, Label&& label,
                  std::string_view items = "phases") {
    std::vector<std::unique_ptr<progress::Progress>> own(n);
    for (auto& p : own) p = std::make_unique<progress::Progress>();
    std::mutex done_mutex;
    std::vector<bool> done(n, false);
    std::size_t reported = 0;
    // The mean of the phases' fractions, never below what was shown (under done_mutex).
    float high = 0.0f;
    const auto overall = [&] {
        float sum = 0.0f;
        for (std::size_t k = 0; k < n; ++k) sum += done[k] ? 1.0f : std::clamp(own[k]->fraction(), 0.0f, 1.0f);
        high = std::max(high, sum / static_cast<float>(n));
        return high;
    };
    // The relay: every few milliseconds the job's progress shows the first phase not yet done (its
    // text, with the fraction of the whole run), and once the job is cancelled every phase's own
    // progress is. It ends with the call, however the call ends.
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
                    // A phase no worker has taken yet has no text of its own.
                    std::string own_text = own[reported]->get();
                    if (own_text.empty()) own_text = fmt::format("{}: waiting for a worker", label(reported));
                    std::string text = fmt::format("{} ({} of {} {} done)", own_text, finished_phases, n, items);
                    const float f = overall();
                    if (text != shown || f != shown_fraction) {
                        progress.report(text, f);
                        shown = std::move(text);
                        shown_fraction = f;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto out = par::map_index(n, [&](std::size_t k) {
        if (progress.cancelled()) own[k]->cancel();
        // Isolated: a thread waiting inside one phase's loops never takes up another whole phase,
        // which would hold this one's end back until that other ends.
        auto r = par::isolated([&] { return run(k, *own[k]); });
        const std::lock_guard lock(done_mutex);
        done[k] = true;
        while (reported < n && done[reported]) {
            ++reported;
            progress.report(fmt::format("{}: done ({}/{})", label(reported - 1), reported, n), overall());
        }
        return r;
    });
    return out;
}

}  // namespace qrv::workflow
