// Shared by every compute shader of the layer. Four buffers, 0 to 3, each bound as RANGES
// consecutive ranges (binding b·8 + r is range r of buffer b), so that a buffer may exceed the
// device's storage-buffer range; ldB and stB read and write value i of buffer B, with
// `pc.range_shift` = log2 of the floats per range. Separate bindings and a switch, rather than an
// array of bindings, need no indexing feature: a range index may differ between invocations.
// Also: the invocation number over a two-dimensional grid of groups.

#define RANGES 8
layout(local_size_x = 256) in;

layout(std430, set = 0, binding = 0) buffer B0R0 { float v[]; } b0r0;
layout(std430, set = 0, binding = 1) buffer B0R1 { float v[]; } b0r1;
layout(std430, set = 0, binding = 2) buffer B0R2 { float v[]; } b0r2;
layout(std430, set = 0, binding = 3) buffer B0R3 { float v[]; } b0r3;
layout(std430, set = 0, binding = 4) buffer B0R4 { float v[]; } b0r4;
layout(std430, set = 0, binding = 5) buffer B0R5 { float v[]; } b0r5;
layout(std430, set = 0, binding = 6) buffer B0R6 { float v[]; } b0r6;
layout(std430, set = 0, binding = 7) buffer B0R7 { float v[]; } b0r7;

layout(std430, set = 0, binding = 8) buffer B1R0 { float v[]; } b1r0;
layout(std430, set = 0, binding = 9) buffer B1R1 { float v[]; } b1r1;
layout(std430, set = 0, binding = 10) buffer B1R2 { float v[]; } b1r2;
layout(std430, set = 0, binding = 11) buffer B1R3 { float v[]; } b1r3;
layout(std430, set = 0, binding = 12) buffer B1R4 { float v[]; } b1r4;
layout(std430, set = 0, binding = 13) buffer B1R5 { float v[]; } b1r5;
layout(std430, set = 0, binding = 14) buffer B1R6 { float v[]; } b1r6;
layout(std430, set = 0, binding = 15) buffer B1R7 { float v[]; } b1r7;

layout(std430, set = 0, binding = 16) buffer B2R0 { float v[]; } b2r0;
layout(std430, set = 0, binding = 17) buffer B2R1 { float v[]; } b2r1;
layout(std430, set = 0, binding = 18) buffer B2R2 { float v[]; } b2r2;
layout(std430, set = 0, binding = 19) buffer B2R3 { float v[]; } b2r3;
layout(std430, set = 0, binding = 20) buffer B2R4 { float v[]; } b2r4;
layout(std430, set = 0, binding = 21) buffer B2R5 { float v[]; } b2r5;
layout(std430, set = 0, binding = 22) buffer B2R6 { float v[]; } b2r6;
layout(std430, set = 0, binding = 23) buffer B2R7 { float v[]; } b2r7;

layout(std430, set = 0, binding = 24) buffer B3R0 { float v[]; } b3r0;
layout(std430, set = 0, binding = 25) buffer B3R1 { float v[]; } b3r1;
layout(std430, set = 0, binding = 26) buffer B3R2 { float v[]; } b3r2;
layout(std430, set = 0, binding = 27) buffer B3R3 { float v[]; } b3r3;
layout(std430, set = 0, binding = 28) buffer B3R4 { float v[]; } b3r4;
layout(std430, set = 0, binding = 29) buffer B3R5 { float v[]; } b3r5;
layout(std430, set = 0, binding = 30) buffer B3R6 { float v[]; } b3r6;
layout(std430, set = 0, binding = 31) buffer B3R7 { float v[]; } b3r7;

float ld0(uint i) {
    uint j = i & ((1u << pc.range_shift) - 1u);
    switch (i >> pc.range_shift) {
    case 0u: return b0r0.v[j];
    case 1u: return b0r1.v[j];
    case 2u: return b0r2.v[j];
    case 3u: return b0r3.v[j];
    case 4u: return b0r4.v[j];
    case 5u: return b0r5.v[j];
    case 6u: return b0r6.v[j];
    default: return b0r7.v[j];
    }
}
void st0(uint i, float x) {
    uint j = i & ((1u << pc.range_shift) - 1u);
    switch (i >> pc.range_shift) {
    case 0u: b0r0.v[j] = x; break;
    case 1u: b0r1.v[j] = x; break;
    case 2u: b0r2.v[j] = x; break;
    case 3u: b0r3.v[j] = x; break;
    case 4u: b0r4.v[j] = x; break;
    case 5u: b0r5.v[j] = x; break;
    case 6u: b0r6.v[j] = x; break;
    default: b0r7.v[j] = x; break;
    }
}
float ld1(uint i) {
    uint j = i & ((1u << pc.range_shift) - 1u);
    switch (i >> pc.range_shift) {
    case 0u: return b1r0.v[j];
    case 1u: return b1r1.v[j];
    case 2u: return b1r2.v[j];
    case 3u: return b1r3.v[j];
    case 4u: return b1r4.v[j];
    case 5u: return b1r5.v[j];
    case 6u: return b1r6.v[j];
    default: return b1r7.v[j];
    }
}
void st1(uint i, float x) {
    uint j = i & ((1u << pc.range_shift) - 1u);
    switch (i >> pc.range_shift) {
    case 0u: b1r0.v[j] = x; break;
    case 1u: b1r1.v[j] = x; break;
    case 2u: b1r2.v[j] = x; break;
    case 3u: b1r3.v[j] = x; break;
    case 4u: b1r4.v[j] = x; break;
    case 5u: b1r5.v[j] = x; break;
    case 6u: b1r6.v[j] = x; break;
    default: b1r7.v[j] = x; break;
    }
}
float ld2(uint i) {
    uint j = i & ((1u << pc.range_shift) - 1u);
    switch (i >> pc.range_shift) {
    case 0u: return b2r0.v[j];
    case 1u: return b2r1.v[j];
    case 2u: return b2r2.v[j];
    case 3u: return b2r3.v[j];
    case 4u: return b2r4.v[j];
    case 5u: return b2r5.v[j];
    case 6u: return b2r6.v[j];
    default: return b2r7.v[j];
    }
}
void st2(uint i, float x) {
    uint j = i & ((1u << pc.range_shift) - 1u);
    switch (i >> pc.range_shift) {
    case 0u: b2r0.v[j] = x; break;
    case 1u: b2r1.v[j] = x; break;
    case 2u: b2r2.v[j] = x; break;
    case 3u: b2r3.v[j] = x; break;
    case 4u: b2r4.v[j] = x; break;
    case 5u: b2r5.v[j] = x; break;
    case 6u: b2r6.v[j] = x; break;
    default: b2r7.v[j] = x; break;
    }
}
float ld3(uint i) {
    uint j = i & ((1u << pc.range_shift) - 1u);
    switch (i >> pc.range_shift) {
    case 0u: return b3r0.v[j];
    case 1u: return b3r1.v[j];
    case 2u: return b3r2.v[j];
    case 3u: return b3r3.v[j];
    case 4u: return b3r4.v[j];
    case 5u: return b3r5.v[j];
    case 6u: return b3r6.v[j];
    default: return b3r7.v[j];
    }
}
void st3(uint i, float x) {
    uint j = i & ((1u << pc.range_shift) - 1u);
    switch (i >> pc.range_shift) {
    case 0u: b3r0.v[j] = x; break;
    case 1u: b3r1.v[j] = x; break;
    case 2u: b3r2.v[j] = x; break;
    case 3u: b3r3.v[j] = x; break;
    case 4u: b3r4.v[j] = x; break;
    case 5u: b3r5.v[j] = x; break;
    case 6u: b3r6.v[j] = x; break;
    default: b3r7.v[j] = x; break;
    }
}

uint invocation() {
    return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 256u + gl_LocalInvocationID.x;
}
