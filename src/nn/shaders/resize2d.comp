#version 450
// Pooling and resizing of the planes of x [P, H, W] (binding 0) → out [P, Ho, Wo] (1), one
// invocation per output value. mode: 0 the maximum of each 2 × 2 cell; 1 nearest (source index
// ⌊o·in / out⌋); 2 bilinear and 3 bicubic (kernel a = −0.75, edge-clamped taps), both with
// half-pixel centres and no corner alignment; bilinear clamps a negative source to 0.
layout(push_constant) uniform Push {
    uint range_shift;
    uint planes, h, w, oh, ow, mode;
} pc;
#include "common.glsl"

float at(uint p, int y, int x) {
    y = clamp(y, 0, int(pc.h) - 1);
    x = clamp(x, 0, int(pc.w) - 1);
    return ld0((p * pc.h + uint(y)) * pc.w + uint(x));
}

vec4 cubic(float t) {
    const float a = -0.75;
    float t1 = t + 1.0, t2 = 1.0 - t, t3 = 2.0 - t;
    return vec4(((a * t1 - 5.0 * a) * t1 + 8.0 * a) * t1 - 4.0 * a,
                ((a + 2.0) * t - (a + 3.0)) * t * t + 1.0,
                ((a + 2.0) * t2 - (a + 3.0)) * t2 * t2 + 1.0,
                ((a * t3 - 5.0 * a) * t3 + 8.0 * a) * t3 - 4.0 * a);
}

void main() {
    uint id = invocation();
    uint plane = pc.oh * pc.ow;
    if (id >= pc.planes * plane) return;
    uint p = id / plane;
    uint oy = (id % plane) / pc.ow;
    uint ox = id % pc.ow;
    float r;
    if (pc.mode == 0u) {
        int y = int(2u * oy), x = int(2u * ox);
        r = max(max(at(p, y, x), at(p, y, x + 1)), max(at(p, y + 1, x), at(p, y + 1, x + 1)));
    } else if (pc.mode == 1u) {
        r = at(p, int(oy * pc.h / pc.oh), int(ox * pc.w / pc.ow));
    } else {
        float sy = (float(oy) + 0.5) * (float(pc.h) / float(pc.oh)) - 0.5;
        float sx = (float(ox) + 0.5) * (float(pc.w) / float(pc.ow)) - 0.5;
        if (pc.mode == 2u) {
            sy = max(sy, 0.0);
            sx = max(sx, 0.0);
            int y0 = min(int(sy), int(pc.h) - 1), x0 = min(int(sx), int(pc.w) - 1);
            float ly = sy - float(y0), lx = sx - float(x0);
            r = (1.0 - ly) * ((1.0 - lx) * at(p, y0, x0) + lx * at(p, y0, x0 + 1)) +
                ly * ((1.0 - lx) * at(p, y0 + 1, x0) + lx * at(p, y0 + 1, x0 + 1));
        } else {
            float fy = floor(sy), fx = floor(sx);
            vec4 wy = cubic(sy - fy), wx = cubic(sx - fx);
            int y0 = int(fy) - 1, x0 = int(fx) - 1;
            r = 0.0;
            for (int a = 0; a < 4; ++a) {
                float row = 0.0;
                for (int b = 0; b < 4; ++b) row += wx[b] * at(p, y0 + a, x0 + b);
                r += wy[a] * row;
            }
        }
    }
    st1(id, r);
}
