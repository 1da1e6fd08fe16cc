#version 450
// out = f(x) element-wise: x (binding 0) → out (1). op: 0 power by the scalar, 1 add the scalar,
// 2 square root, 3 leaky ReLU with the scalar as slope, 4 multiply by the scalar, 5 ReLU,
// 6 sigmoid, 7 1.0 where x is greater than the scalar else 0.0, 8 the whole power by repeated
// products (the scalar a whole number, a negative one giving the reciprocal).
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
    else if (pc.op == 3u) r = x < 0.0 ? x * pc.scalar : x;
    else if (pc.op == 4u) r = x * pc.scalar;
    else if (pc.op == 5u) r = x > 0.0 ? x : 0.0;
    else if (pc.op == 6u) r = 1.0 / (1.0 + exp(-x));
    else if (pc.op == 7u) r = x > pc.scalar ? 1.0 : 0.0;
    else {
        int p = int(pc.scalar);
        float y = 1.0;
        for (int i = 0; i < abs(p); ++i) y *= x;
        r = p < 0 ? 1.0 / y : y;
    }
    st1(id, r);
}
