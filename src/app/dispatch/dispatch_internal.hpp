// What the dispatcher's windows share: the turns of its own windows, the collection of their jobs
// and a few drawing helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::dispatch {

void generator_turn(ViewerApp& app);
void anonymize_turn(ViewerApp& app);
void save_image_turn(ViewerApp& app);
// The completions that run at the start of every frame.
void collect_generation(ViewerApp& app);
void collect_rewrite(ViewerApp& app);

// A one-line text field on a growing string, `width` points wide (0: the toolkit's), with a hint;
// with `max_chars` above 0 the text is cut to that many characters. True when the text changed.
bool text_field(const char* id, const char* hint, std::string& s, float width, std::size_t max_chars = 0);
// Records the last item's rectangle under `name` for scripted clicks.
void gap(float points);
// Text through the glyph map.
void label(std::string_view s);
void strong(std::string_view s);
void weak(std::string_view s);
// A button through the glyph map, greyed out and inert unless enabled; recorded under
// "{window}/{label}". True when clicked.
bool button(ViewerApp& app, std::string_view window, std::string_view text, bool enabled = true);

}  // namespace qrv::app::dispatch
