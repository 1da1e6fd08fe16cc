#version 450
// Layer norm over the middle axis of x [outer, len, inner] (binding 0) with weight (1) and bias
// (2) of `len` values → out (3); one invocation per lane. The steps of the composed form: mean,
// centre, mean of squares (biased), sqrt(var + eps), divide, scale and shift.
layout(push_constant) uniform Push {
    uint range_shift;
    uint outer, len, inner;
    float eps;
} pc;
#include "common.glsl"

void main() {
    uint id = invocation();
    if (id >= pc.outer * pc.inner) return;
    uint base = (id / pc.inner) * pc.len * pc.inner + id % pc.inner;
    float n = float(pc.len);
    float s = 0.0;
    for (uint l = 0u; l < pc.len; ++l) s += ld0(base + l * pc.inner);
    float mu = s / n;
    float q = 0.0;
    for (uint l = 0u; l < pc.len; ++l) {
        float c = ld0(base + l * pc.inner) - mu;
        q += c * c;
    }
    float sd = sqrt(q / n + pc.eps);
    for (uint l = 0u; l < pc.len; ++l) {
        uint i = base + l * pc.inner;
        st3(i, (ld0(i) - mu) / sd * ld1(l) + ld2(l));
    }
}
