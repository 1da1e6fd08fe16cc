// A job whose worker ends without a value, for the tests of what a poll makes of it ("{kind} thread
// terminated unexpectedly").
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/model/job.hpp"

namespace qrv::app::testing {

template <class T>
void dying(std::optional<Job<T>>& slot) {
    slot = Job<T>::spawn(std::make_shared<progress::Progress>(),
                         [](progress::Progress&) -> T { throw std::runtime_error("broken"); });
    ASSERT_TRUE(slot->receiver->wait_closed(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

}  // namespace qrv::app::testing
