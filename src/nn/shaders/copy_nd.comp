#version 450
// A strided copy over six axes: for every index (c0, …, c5) of `dims`,
//   out[out_off + Σ c_k·ostr[k]] = x[in_off + Σ c_k·istr[k]]
// x (binding 0) → out (1). Permutations, slices, concatenation and repetition are all such
// copies (a repeated axis reads with stride 0).
layout(push_constant) uniform Push {
    uint range_shift;
    uint total;
    uint dims[6];
    uint in_off;
    uint istr[6];
    uint out_off;
    uint ostr[6];
} pc;
#include "common.glsl"

void main() {
    uint id = invocation();
    if (id >= pc.total) return;
    uint rest = id;
    uint src = pc.in_off, dst = pc.out_off;
    for (int k = 5; k >= 0; --k) {
        uint c = rest % pc.dims[k];
        rest /= pc.dims[k];
        src += c * pc.istr[k];
        dst += c * pc.ostr[k];
    }
    st1(dst, ld0(src));
}
