#version 450
// The mean over one axis of x [outer, n, inner] (binding 0) → out [outer, 1, inner] (1).
layout(push_constant) uniform Push {
    uint range_shift;
    uint outer, n, inner;
} pc;
#include "common.glsl"

void main() {
    uint id = invocation();
    if (id >= pc.outer * pc.inner) return;
    uint o = id / pc.inner;
    uint i = id % pc.inner;
    float acc = 0.0;
    for (uint k = 0u; k < pc.n; ++k) acc += ld0((o * pc.n + k) * pc.inner + i);
    st1(id, acc / float(pc.n));
}
