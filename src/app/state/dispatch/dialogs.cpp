/*
 * Keeps a folder field's display text and its picked path in step, so that path() can return the
 * original path instead of rebuilding it from text.
 */
#include "app/state/dispatch/dialogs.hpp"

#include "base/text.hpp"

namespace qrv::app::dispatch {

namespace fs = std::filesystem;

void PathField::set(fs::path p) {
    // The text is taken first because the next line moves p away.
    text = text::lossy_utf8(p);
    kept = std::move(p);
}

void PathField::set_text(std::string t) {
    text = std::move(t);
    kept.reset();
}

bool PathField::blank() const { return text::trim(text).empty(); }

fs::path PathField::path() const { return resolve(text, kept); }

fs::path resolve(std::string_view typed, const std::optional<fs::path>& kept) {
    const std::string_view t = text::trim(typed);
    if (kept && text::lossy_utf8(*kept) == t) return *kept;
    return fs::path(std::string(t));
}

}  // namespace qrv::app::dispatch
