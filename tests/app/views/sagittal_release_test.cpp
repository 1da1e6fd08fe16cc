// The sagittal copy on real headless frames with the phantom: built once the sagittal pane has been
// scrolled, given back by the frames once no sagittal image has been made for the idle time.
#include <gtest/gtest.h>

#include "app/support/viewer_fixture.hpp"
#include "geometry/volume.hpp"

namespace qrv::app::testing {
namespace {

using State = volume::SagittalCopy::State;

class SagittalReleaseTest : public ViewerTest {};

TEST_F(SagittalReleaseTest, FramesGiveTheIdleCopyBackAndScrollingBuildsItAgain) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    StudySlot& slot = h.app().model.slots[0];
    ASSERT_TRUE(slot.study && slot.study->volume);
    const std::shared_ptr<const volume::Volume> vol = slot.study->volume;
    const std::size_t n = volume::SagittalScrolls::kPlanes;
    ASSERT_GT(vol->dims[0], 2 * n);
    const double idle = volume::SagittalUse::kIdleSeconds;
    auto scroll = [&](std::size_t from) {
        for (std::size_t i = from; i < from + n; ++i) {
            slot.views[1].slice = i;
            h.frame();
        }
        ASSERT_NE(vol->sagittal.state(), State::None);
        ASSERT_TRUE(volume::build_sagittal_copy(*vol));  // waits for the background build
    };
    scroll(1);
    h.frame();  // the same image: nothing made, and a frame is asked for when the copy falls due
    ASSERT_TRUE(h.shell.repaint.has_value());
    EXPECT_LE(*h.shell.repaint, idle);
    h.frame(idle - 1.0);
    EXPECT_EQ(vol->sagittal.state(), State::Ready);
    h.frame(1.5);
    EXPECT_EQ(vol->sagittal.state(), State::None);
    EXPECT_EQ(vol->sagittal.bytes(), 0u);

    scroll(1 + n);
    EXPECT_EQ(vol->sagittal.state(), State::Ready);
    h.frame(idle + 1.0);
    EXPECT_EQ(vol->sagittal.state(), State::None);
}

}  // namespace
}  // namespace qrv::app::testing
