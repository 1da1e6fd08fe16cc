#version 450
// out = f(x) element-wise: x (binding 0) → out (1). op: 0 power by the scalar, 1 add the scalar,
// 2 square root, 3 leaky ReLU with the scalar as slope.
layout(push_constant) uniform Push {
    uint range_shift;
    uint op, n;
    float scalar;
} pc;
#include "common.glsl"

float power(float x, float p) {
    if (p == 2.0) return x * x;
    if (p == 1.0) return x;
    if (p == 0.0) return 1.0;
    if (p == 0.5) return sqrt(x);
    if (p == -1.0) return 1.0 / x;
    float r = pow(abs(x), p);
    if (x >= 0.0) return r;
    // A negative base has a real power only for whole exponents.
    if (floor(p) != p) return uintBitsToFloat(0x7fc00000u);
    return mod(p, 2.0) == 1.0 ? -r : r;
}

void main() {
    uint id = invocation();
    if (id >= pc.n) return;
    float x = ld0(id);
    float r;
    if (pc.op == 0u) r = power(x, pc.scalar);
    else if (pc.op == 1u) r = x + pc.scalar;
    else if (pc.op == 2u) r = sqrt(x);
    else r = x < 0.0 ? x * pc.scalar : x;
    st1(id, r);
}
