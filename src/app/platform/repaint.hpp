// Whoever draws the frames: asked to draw again after a delay even when no input arrives.
#pragma once

namespace qrv::app {

class Repaint {
public:
    virtual ~Repaint() = default;
    virtual void repaint_after(double seconds) = 0;
};

}  // namespace qrv::app
