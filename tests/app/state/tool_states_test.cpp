// The tool windows' states kept by type: a state is found only while its window is open, opening
// again starts afresh, two windows' states never meet, and closing frees the state.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/state/windows/tool_states.hpp"

namespace qrv::app::testing {
namespace {

struct First {
    int value = 1;
};
struct Second {
    std::string text = "two";
    std::shared_ptr<int> held;
};

TEST(ToolStates, OpenFindReopenAndClose) {
    windows::ToolStates states;
    EXPECT_EQ(states.find<First>(), nullptr);

    states.open<First>().value = 7;
    ASSERT_NE(states.find<First>(), nullptr);
    EXPECT_EQ(states.find<First>()->value, 7);
    EXPECT_EQ(states.find<Second>(), nullptr);  // another window stays closed

    states.open<Second>(Second{"mine", nullptr});
    EXPECT_EQ(states.find<First>()->value, 7);
    EXPECT_EQ(states.find<Second>()->text, "mine");

    states.open<First>();  // opened again: a fresh state
    EXPECT_EQ(states.find<First>()->value, 1);
    const windows::ToolStates& read = states;
    EXPECT_EQ(read.find<Second>()->text, "mine");

    states.close<First>();
    EXPECT_EQ(states.find<First>(), nullptr);
    EXPECT_NE(states.find<Second>(), nullptr);
    states.close<First>();  // closing a closed window does nothing
}

TEST(ToolStates, ClosingFreesTheState) {
    auto held = std::make_shared<int>(3);
    windows::ToolStates states;
    states.open<Second>(Second{"held", held});
    EXPECT_EQ(held.use_count(), 2);
    states.close<Second>();
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace qrv::app::testing
