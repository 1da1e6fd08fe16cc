#version 450
// Partial sums: group g adds the values [g·chunk, (g + 1)·chunk) of x (binding 0), clipped at n,
// and writes their sum to out[g] (1).
layout(push_constant) uniform Push {
    uint range_shift;
    uint n, chunk;
} pc;
#include "common.glsl"

shared float partial[256];

void main() {
    uint g = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint t = gl_LocalInvocationID.x;
    uint begin = g * pc.chunk;
    uint end = min(pc.n, begin + pc.chunk);
    float acc = 0.0;
    for (uint i = begin + t; i < end; i += 256u) acc += ld0(i);
    partial[t] = acc;
    barrier();
    for (uint step = 128u; step > 0u; step >>= 1u) {
        if (t < step) partial[t] += partial[t + step];
        barrier();
    }
    if (t == 0u && begin < pc.n) st1(g, partial[0]);
}
