// The contexts of the menu bar, the tool and status bars and the central rows, made by the frame
// from the viewer for each frame's drawing (and by the tests for theirs).
#pragma once

#include "app/central/rows.hpp"
#include "app/chrome/context.hpp"

namespace qrv::app {

class ViewerApp;

chrome::Bars bars_context(ViewerApp& app);
chrome::Menus menus_context(ViewerApp& app);
views::Rows rows_context(ViewerApp& app);

}  // namespace qrv::app
