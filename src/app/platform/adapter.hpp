// Which kind of GPU draws the main window, as its renderer reports it (for the menus' display).
#pragma once

namespace qrv::app {

enum class AdapterKind { Other, Integrated, Virtual, Discrete, Cpu };

}  // namespace qrv::app
