// Shared by every compute shader of the layer. Four buffers, 0 to 3, each bound as RANGES
// consecutive ranges (binding 8·b + r is range r of buffer b), so that a buffer may exceed the
// device's storage-buffer range; ldB and stB read and write value i of buffer B, with
// `pc.range_shift` = log2 of the floats per range. Separate bindings and a switch, rather than an
// array of bindings, need no indexing feature: a range index may differ between invocations.
// Also: the invocation number over a two-dimensional grid of groups.

#define RANGES 8
layout(local_size_x = 256) in;

#define RANGE(B, R) layout(std430, set = 0, binding = 8 * B + R) buffer Buf##B##_##R { float v[]; } b##B##r##R;
#define BUFFER(B)                                                                             \
    RANGE(B, 0) RANGE(B, 1) RANGE(B, 2) RANGE(B, 3) RANGE(B, 4) RANGE(B, 5) RANGE(B, 6) RANGE(B, 7) \
    float ld##B(uint i) {                                                                     \
        uint j = i & ((1u << pc.range_shift) - 1u);                                           \
        switch (i >> pc.range_shift) {                                                        \
        case 0u: return b##B##r0.v[j];                                                        \
        case 1u: return b##B##r1.v[j];                                                        \
        case 2u: return b##B##r2.v[j];                                                        \
        case 3u: return b##B##r3.v[j];                                                        \
        case 4u: return b##B##r4.v[j];                                                        \
        case 5u: return b##B##r5.v[j];                                                        \
        case 6u: return b##B##r6.v[j];                                                        \
        default: return b##B##r7.v[j];                                                        \
        }                                                                                     \
    }                                                                                         \
    void st##B(uint i, float x) {                                                             \
        uint j = i & ((1u << pc.range_shift) - 1u);                                           \
        switch (i >> pc.range_shift) {                                                        \
        case 0u: b##B##r0.v[j] = x; break;                                                    \
        case 1u: b##B##r1.v[j] = x; break;                                                    \
        case 2u: b##B##r2.v[j] = x; break;                                                    \
        case 3u: b##B##r3.v[j] = x; break;                                                    \
        case 4u: b##B##r4.v[j] = x; break;                                                    \
        case 5u: b##B##r5.v[j] = x; break;                                                    \
        case 6u: b##B##r6.v[j] = x; break;                                                    \
        default: b##B##r7.v[j] = x; break;                                                    \
        }                                                                                     \
    }

BUFFER(0)
BUFFER(1)
BUFFER(2)
BUFFER(3)

uint invocation() {
    return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 256u + gl_LocalInvocationID.x;
}
