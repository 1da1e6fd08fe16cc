/*
 * Takes a screenshot over several calls: the first asks the shell, later ones poll until a picture
 * arrives and is written. The asked flag carries the progress between calls and is cleared on
 * arrival, even if checking or writing then fails, so the next call asks anew.
 */
#include "qrv-ui/shot.hpp"

#include <fmt/format.h>

#include "base/fsio.hpp"

namespace qrv::ui {

Result<bool> shot_step(app::Shell& shell, ShotStep& step, const std::filesystem::path& path) {
    if (!step.asked) {
        shell.request_screenshot();
        step.asked = true;
        return false;
    }
    const auto shot = shell.screenshot();
    if (!shot) return false;
    step.asked = false;
    const std::size_t n = static_cast<std::size_t>(shot->width) * static_cast<std::size_t>(shot->height);
    if (shot->width <= 0 || shot->height <= 0 || shot->rgba.size() < n * 4)
        return fail("the screenshot is empty ({} x {})", shot->width, shot->height);
    std::string out = fmt::format("P6\n{} {}\n255\n", shot->width, shot->height);
    out.reserve(out.size() + n * 3);
    // Four bytes per pixel are read but three are kept, because PPM has no alpha: a 2 x 1 picture
    // becomes 6 bytes after the header.
    for (std::size_t i = 0; i < n; ++i) out.append(reinterpret_cast<const char*>(&shot->rgba[4 * i]), 3);
    if (auto r = fsio::write_atomic(path, out); !r) return fail(std::move(r.error()));
    return true;
}

}  // namespace qrv::ui
