#version 450
// GELU in its error-function form, x · (1 + erf(x · 0.7071067811865476)) · 0.5, element-wise:
// x (binding 0) → out (1). erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7).
layout(push_constant) uniform Push {
    uint range_shift;
    uint n;
} pc;
#include "common.glsl"

float erf_as(float z) {
    float a = abs(z);
    float t = 1.0 / (1.0 + 0.3275911 * a);
    float poly = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
    float r = 1.0 - poly * exp(-a * a);
    return z < 0.0 ? -r : r;
}

void main() {
    uint id = invocation();
    if (id >= pc.n) return;
    float x = ld0(id);
    st1(id, x * (1.0 + erf_as(x * 0.7071067811865476)) * 0.5);
}
