#version 450
// out = a op b with broadcasting over six axes: a (binding 0), b (1) → out (2). An operand's
// stride is 0 on an axis it stretches along. op: 0 add, 1 subtract, 2 multiply, 3 divide.
layout(push_constant) uniform Push {
    uint range_shift;
    uint op, total;
    uint dims[6];
    uint sa[6];
    uint sb[6];
} pc;
#include "common.glsl"

void main() {
    uint id = invocation();
    if (id >= pc.total) return;
    uint rest = id;
    uint ia = 0u, ib = 0u;
    for (int k = 5; k >= 0; --k) {
        uint coord = rest % pc.dims[k];
        rest /= pc.dims[k];
        ia += coord * pc.sa[k];
        ib += coord * pc.sb[k];
    }
    float a = ld0(ia);
    float b = ld1(ib);
    float r;
    if (pc.op == 0u) r = a + b;
    else if (pc.op == 1u) r = a - b;
    else if (pc.op == 2u) r = a * b;
    else r = a / b;
    st2(id, r);
}
