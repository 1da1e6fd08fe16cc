#version 450
// Transposed 3-D convolution whose kernel equals its stride, no padding: x [N, C, D, H, W]
// (binding 0), w [C, O, sd, sh, sw] (1), bias [O] (2) → out [N, O, D·sd, H·sh, W·sw] (3).
layout(push_constant) uniform Push {
    uint range_shift;
    uint n, c, d, h, w;
    uint o, sd, sh, sw;
} pc;
#include "common.glsl"

void main() {
    uint id = invocation();
    uint od = pc.d * pc.sd, oh = pc.h * pc.sh, ow = pc.w * pc.sw;
    uint spatial = od * oh * ow;
    if (id >= pc.n * pc.o * spatial) return;
    uint s = id % spatial;
    uint oc = (id / spatial) % pc.o;
    uint nb = id / spatial / pc.o;
    uint z = s / (oh * ow);
    uint y = (s / ow) % oh;
    uint x = s % ow;
    uint kernel = pc.sd * pc.sh * pc.sw;
    uint tap = ((z % pc.sd) * pc.sh + (y % pc.sh)) * pc.sw + (x % pc.sw);
    uint in_voxel = ((z / pc.sd) * pc.h + (y / pc.sh)) * pc.w + (x / pc.sw);
    uint in_channel = pc.d * pc.h * pc.w;
    float acc = 0.0;
    for (uint ci = 0u; ci < pc.c; ++ci)
        acc += ld0((nb * pc.c + ci) * in_channel + in_voxel) * ld1((ci * pc.o + oc) * kernel + tap);
    st3(id, acc + ld2(oc));
}
