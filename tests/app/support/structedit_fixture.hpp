// A workspace for the structure editor's tests: a 64 × 64 × 48 CT of 1 mm voxels, water (0 HU)
// with a 10 × 10 × 5 voxel block of bone (1000 HU), the crosshair in the middle.
#pragma once

#include <chrono>
#include <thread>

#include "app/structure/tools/section_state.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/support/editing_fixture.hpp"

namespace qrv::app::testing {

class StructEditTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
        auto v = std::make_shared<volume::Volume>();
        v->dims = {64, 64, 48};
        v->spacing = {1.0, 1.0, 1.0};
        v->frame_of_reference_uid = "1.2.3.4";
        v->voxels.resize(64 * 64 * 48);
        std::fill(v->voxels.begin(), v->voxels.end(), 0);
        for (std::size_t z = 5; z < 10; ++z)
            for (std::size_t y = 10; y < 20; ++y)
                for (std::size_t x = 10; x < 20; ++x) v->voxels[x + 64 * (y + 64 * z)] = 1000;
        v->update_range();
        a().model.slots[0].study = one_series_study();
        a().model.slots[0].study->volume = v;
        a().model.slots[0].cursor = {32.0, 32.0, 24.0};
        for (auto& view : a().model.slots[0].views) view.slice = view.plane == 0 ? 24 : 32;
    }
    ViewerApp& a() { return h.app(); }
    loader::LoadedStudy& st() { return *a().model.slots[0].study; }
    StudySlot& slot() { return a().model.slots[0]; }
    // A set "Plan" (SOP "7.1") holding the given structures, selected, the first one for editing.
    void with_set(std::vector<rtstruct::Roi> rois) {
        st().structure_sets.push_back(structure_set("Plan", "1.1", "7.1", std::move(rois)));
        slot().set = st().structure_sets.size() - 1;
        slot().edit_roi = 0;
        slot().roi_visible.assign(st().structure_sets.back().rois.size(), true);
    }
    rtstruct::Roi& roi(std::size_t i, std::size_t set = 0) { return st().structure_sets[set].rois[i]; }
    // Frames until the editor's jobs have landed (wall time bounded).
    bool jobs_done(double seconds = 60.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            h.frame();
            const auto& t = a().features.struct_tools;
            if (!a().model.jobs[editor::kCombineJob] && !a().model.jobs[editor::kDerivedJob] && t.derived_queue.empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// The axial levels holding contours.
inline std::vector<std::uint64_t> levels_of(const rtstruct::Roi& r, const volume::Grid& g) {
    std::vector<std::uint64_t> out;
    for (const auto& s : contours::Stack::from_roi(r, g).slices) out.push_back(s.level);
    return out;
}

}  // namespace qrv::app::testing
