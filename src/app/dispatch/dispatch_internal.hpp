// What the dispatcher's windows share: the turns of its own windows, the collection of their jobs
// and a few drawing helpers.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/context.hpp"
#include "app/dispatch/dispatch.hpp"
#include "app/model/model.hpp"
#include "app/model/workspace.hpp"
#include "app/platform/dialogs.hpp"
#include "app/viewer/viewer_refs.hpp"

namespace qrv::app {
class Shell;
class ViewerApp;
}  // namespace qrv::app

namespace qrv::app::dispatch {

void generator_turn(const DispatchCtx& ctx);
void anonymize_turn(const DispatchCtx& ctx);
void save_image_turn(const DispatchCtx& ctx);

// A one-line text field on a growing string, `width` points wide (0: the toolkit's), with a hint;
// with `max_chars` above 0 the text is cut to that many characters. It records itself
// (widgets/rects.hpp) under `name` when one is given. True when the text changed.
bool text_field(const char* id, const char* hint, std::string& s, float width, std::size_t max_chars = 0,
                std::string_view name = {});
// Empty room of `points` height.
void gap(float points);
// Text through the glyph map.
void label(std::string_view s);
void strong(std::string_view s);
void weak(std::string_view s);
// A button through the glyph map, greyed out and inert unless enabled; recorded under
// "{window}/{label}". True when clicked.
bool button(const DispatchCtx& ctx, std::string_view window, std::string_view text, bool enabled = true);

}  // namespace qrv::app::dispatch
