#version 450
// Batched products of strided views: for batch b, row i, column j:
//   c[c_off + b·c_bs + i·c_rs + j] = alpha · Σ_k a[a_off + b·a_bs + i·a_rs + k] · b[b_off + b·b_bs + k·b_ks + j·b_ns]
// a (binding 0), b (1), c (2). Column slices, transposed operands and a shared right operand
// (b_bs = 0) are all strides and offsets; the sum runs in k order.
layout(push_constant) uniform Push {
    uint range_shift;
    uint batches, m, n, k;
    uint a_off, a_bs, a_rs;
    uint b_off, b_bs, b_ks, b_ns;
    uint c_off, c_bs, c_rs;
    float alpha;
} pc;
#include "common.glsl"

void main() {
    uint id = invocation();
    if (id >= pc.batches * pc.m * pc.n) return;
    uint j = id % pc.n;
    uint i = (id / pc.n) % pc.m;
    uint b = id / (pc.n * pc.m);
    uint a0 = pc.a_off + b * pc.a_bs + i * pc.a_rs;
    uint b0 = pc.b_off + b * pc.b_bs + j * pc.b_ns;
    float acc = 0.0;
    for (uint k = 0u; k < pc.k; ++k) acc += ld0(a0 + k) * ld1(b0 + k * pc.b_ks);
    st2(pc.c_off + b * pc.c_bs + i * pc.c_rs + j, pc.alpha * acc);
}
