/*
 * Turns a series index into a phase step when the 4D group contains it, and into a series switch
 * otherwise.
 */
#include "app/tree/show.hpp"

#include <algorithm>

#include "app/playback/play.hpp"
#include "app/viewer_app.hpp"

namespace qrv::app::tree {

void show_series(ViewerApp& app, int ws, std::size_t series) {
    if (const auto phases = play::fourd_phases(app, ws)) {
        const auto it = std::find(phases->indices.begin(), phases->indices.end(), series);
        if (it != phases->indices.end()) {
            // goto_phase takes the position within the group: with indices {4, 5, 6}, series 5 is
            // phase 1.
            play::goto_phase(app, ws, static_cast<std::size_t>(it - phases->indices.begin()));
            return;
        }
    }
    app.start_series_switch(ws, series);
}

}  // namespace qrv::app::tree
