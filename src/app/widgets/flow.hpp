// Bars that wrap: a row of controls laid out in pieces that move to a further row when the rest
// of the row cannot hold them, so a narrow window keeps every control in reach.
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

}  // namespace qrv::app::widgets
