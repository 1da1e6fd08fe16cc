#version 450
// 3-D convolution, groups 1, dilation 1, zero padding: x [N, C, D, H, W] (binding 0),
// w [O, C, kd, kh, kw] (1), bias [O] (2) → out [N, O, Do, Ho, Wo] (3). Each invocation computes
// OB output channels of one output voxel, so one input read serves OB products; the
// invocations of a group share their output channels, so weight reads are the same across the
// group. The bias is added after the full sum.
layout(push_constant) uniform Push {
    uint range_shift;
    uint n, c, d, h, w;
    uint o, od, oh, ow;
    uint kd, kh, kw;
    uint sd, sh, sw;
    uint pd, ph, pw;
} pc;
#include "common.glsl"

const uint OB = 8u;  // output channels per invocation (kConvOutputsPerInvocation in gpu_ops.cpp)

void main() {
    uint id = invocation();
    uint oblocks = (pc.o + OB - 1u) / OB;
    uint plane = pc.oh * pc.ow;
    uint spatial = pc.od * plane;
    if (id >= pc.n * oblocks * spatial) return;
    uint s = id % spatial;
    uint rest = id / spatial;
    uint ob = rest % oblocks;
    uint nb = rest / oblocks;
    uint z = s / plane;
    uint y = (s % plane) / pc.ow;
    uint x = s % pc.ow;
    uint o0 = ob * OB;
    uint count = min(OB, pc.o - o0);

    float acc[OB];
    for (uint q = 0u; q < OB; ++q) acc[q] = 0.0;
    uint ksize = pc.kd * pc.kh * pc.kw;
    uint wstride = pc.c * ksize;  // weights of one output channel
    for (uint ci = 0u; ci < pc.c; ++ci) {
        uint xbase = (nb * pc.c + ci) * pc.d;
        for (uint i = 0u; i < pc.kd; ++i) {
            int iz = int(z * pc.sd + i) - int(pc.pd);
            if (iz < 0 || iz >= int(pc.d)) continue;
            for (uint j = 0u; j < pc.kh; ++j) {
                int iy = int(y * pc.sh + j) - int(pc.ph);
                if (iy < 0 || iy >= int(pc.h)) continue;
                uint row = ((xbase + uint(iz)) * pc.h + uint(iy)) * pc.w;
                for (uint k = 0u; k < pc.kw; ++k) {
                    int ix = int(x * pc.sw + k) - int(pc.pw);
                    if (ix < 0 || ix >= int(pc.w)) continue;
                    float v = ld0(row + uint(ix));
                    uint widx = o0 * wstride + ci * ksize + (i * pc.kh + j) * pc.kw + k;
                    for (uint q = 0u; q < count; ++q) acc[q] += ld1(widx + q * wstride) * v;
                }
            }
        }
    }
    for (uint q = 0u; q < count; ++q) {
        uint out_index = ((nb * pc.o + o0 + q) * pc.od) * plane + s;
        st3(out_index, acc[q] + ld2(o0 + q));
    }
}
