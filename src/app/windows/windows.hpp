// The tool windows' shared state (their jobs are polled through the viewer's job table).
#pragma once

#include "app/state/windows/state.hpp"
