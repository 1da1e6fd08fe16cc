#version 450
// Softmax over each row of `cols` values of x (binding 0) → out (1); one invocation per row.
// The row maximum is subtracted first; a row whose maximum is not finite becomes uniform.
layout(push_constant) uniform Push {
    uint range_shift;
    uint rows, cols;
} pc;
#include "common.glsl"

void main() {
    uint r = invocation();
    if (r >= pc.rows) return;
    uint base = r * pc.cols;
    float mx = uintBitsToFloat(0xff800000u);
    for (uint c = 0u; c < pc.cols; ++c) mx = max(mx, ld0(base + c));
    if (isinf(mx) || isnan(mx)) {
        for (uint c = 0u; c < pc.cols; ++c) st1(base + c, 1.0 / float(pc.cols));
        return;
    }
    float total = 0.0;
    for (uint c = 0u; c < pc.cols; ++c) {
        float e = exp(ld0(base + c) - mx);
        st1(base + c, e);
        total += e;
    }
    for (uint c = 0u; c < pc.cols; ++c) st1(base + c, ld1(base + c) / total);
}
