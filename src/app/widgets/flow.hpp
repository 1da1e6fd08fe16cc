// Layout that follows the visible room: a row of controls laid out in pieces that move to a
// further row when the rest of the row cannot hold them, so a narrow window keeps every control in
// reach, and text that wraps at the visible right edge of a panel that scrolls sideways.
#pragma once

#include <string_view>

namespace qrv::app::widgets {

// Starts a piece (one group): beside the item before it when the piece's width fits in the rest
// of the row, else at the start of the next row; a first piece stays where it is. Its width is
// the one it had when last drawn, or `width` when given (a text that would be shortened to fit
// the rest of a row). The band around the bar takes the height of the rows it needs.
void begin_piece(std::string_view id, bool first = false, float width = 0.0f);
// Ends the piece begun under `id` and keeps its width for the next frame.
void end_piece(std::string_view id);

// The screen position of the right edge of what the current window shows (inside its scroll bar,
// less its padding), or of the table column the cursor is in when that ends first: where a row of
// a panel that scrolls sideways must end to be seen whole.
float visible_right();

// Wraps the text that follows at the right edge of what the window shows (inside its scroll
// bar), where wrapping at the window's content would run a long line under the edge of a panel
// scrolled sideways; pop with ImGui::PopTextWrapPos.
void push_visible_wrap();

}  // namespace qrv::app::widgets
