// The `shot PATH` step of a display run: asks the window shell for a screenshot once and writes the
// one that arrives as a binary PPM (P6) file.
#pragma once

#include <filesystem>

#include "app/platform/shell.hpp"
#include "base/error.hpp"

namespace qrv::ui {

struct ShotStep {
    bool asked = false;
};

// True once the picture is written (the step then starts afresh); false while it is awaited.
Result<bool> shot_step(app::Shell& shell, ShotStep& step, const std::filesystem::path& path);

}  // namespace qrv::ui
