#version 450
// 2-D cross-correlation with stride, zero padding, dilation 1 and groups: x [N, C, H, W]
// (binding 0), w [O, C / groups, kh, kw] (1), bias [O] (2, read only when has_bias) →
// out [N, O, Ho, Wo] (3); one invocation per output value. The bias is added after the sum.
layout(push_constant) uniform Push {
    uint range_shift;
    uint n, c, h, w;
    uint o, oh, ow;
    uint kh, kw, stride, pad, groups, has_bias;
} pc;
#include "common.glsl"

void main() {
    uint id = invocation();
    uint plane = pc.oh * pc.ow;
    if (id >= pc.n * pc.o * plane) return;
    uint s = id % plane;
    uint oc = (id / plane) % pc.o;
    uint nb = id / plane / pc.o;
    uint y = s / pc.ow;
    uint x = s % pc.ow;
    uint cg = pc.c / pc.groups;
    uint c0 = (oc / (pc.o / pc.groups)) * cg;
    float acc = 0.0;
    for (uint ci = 0u; ci < cg; ++ci) {
        uint xplane = (nb * pc.c + c0 + ci) * pc.h;
        uint wbase = (oc * cg + ci) * pc.kh * pc.kw;
        for (uint j = 0u; j < pc.kh; ++j) {
            int iy = int(y * pc.stride + j) - int(pc.pad);
            if (iy < 0 || iy >= int(pc.h)) continue;
            uint row = (xplane + uint(iy)) * pc.w;
            for (uint k = 0u; k < pc.kw; ++k) {
                int ix = int(x * pc.stride + k) - int(pc.pad);
                if (ix < 0 || ix >= int(pc.w)) continue;
                acc += ld0(row + uint(ix)) * ld1(wbase + j * pc.kw + k);
            }
        }
    }
    if (pc.has_bias != 0u) acc += ld2(oc);
    st3(id, acc);
}
