#version 450
// Transposed 2-D convolution with stride 2, no padding, one group: x [N, C, H, W] (binding 0),
// w [C, O, kh, kw] (1), bias [O] (2, read only when has_bias) → out [N, O, 2(H − 1) + kh,
// 2(W − 1) + kw] (3). Output (oy, ox) gathers the taps (i, j) with oy − i and ox − j even.
layout(push_constant) uniform Push {
    uint range_shift;
    uint n, c, h, w;
    uint o, oh, ow, kh, kw, has_bias;
} pc;
#include "common.glsl"

void main() {
    uint id = invocation();
    uint plane = pc.oh * pc.ow;
    if (id >= pc.n * pc.o * plane) return;
    uint s = id % plane;
    uint oc = (id / plane) % pc.o;
    uint nb = id / plane / pc.o;
    uint oy = s / pc.ow;
    uint ox = s % pc.ow;
    float acc = 0.0;
    for (uint i = oy % 2u; i < pc.kh && i <= oy; i += 2u) {
        uint iy = (oy - i) / 2u;
        if (iy >= pc.h) continue;
        for (uint j = ox % 2u; j < pc.kw && j <= ox; j += 2u) {
            uint ix = (ox - j) / 2u;
            if (ix >= pc.w) continue;
            float t = 0.0;
            for (uint ci = 0u; ci < pc.c; ++ci)
                t += ld0(((nb * pc.c + ci) * pc.h + iy) * pc.w + ix) * ld1(((ci * pc.o + oc) * pc.kh + i) * pc.kw + j);
            acc += t;
        }
    }
    if (pc.has_bias != 0u) acc += ld2(oc);
    st3(id, acc);
}
