// The CPU kernels against reference values computed with torch (tests/nn/make_references.py
// writes tests/data/nn/; the test needs only those files).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nn/attention.hpp"
#include "nn/linalg.hpp"
#include "nn/tensor.hpp"
#include "support/paths.hpp"

namespace qrv::nn {
namespace {

using tensor::Act;
using tensor::Mat;

// Checks the tensor, linear-algebra and attention kernels against stored expected outputs. A JSON
// manifest names the cases and a binary file per case holds their tensors; load_cases reads them
// all into memory once, and cases and find hand out references to that one list. A test picks a
// case by name, rebuilds the kernel's inputs as float, runs the kernel and passes the result to
// expect_close, which compares in double. Wherever the output shape matters beyond its element
// count, the test checks the extents itself.
struct Tensor {
    std::vector<std::size_t> shape;
    std::vector<double> values;  // f32 files widened exactly
    std::vector<float> f32() const { return {values.begin(), values.end()}; }
};

struct Case {
    std::string name, op;
    nlohmann::json params;
    std::map<std::string, Tensor> t;
};

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and so needs a void
// function. A missing tensor file is therefore recorded and loading goes on.
std::vector<Case> load_cases() {
    const std::string dir = std::string(qrv::testing::source_dir()) + "/tests/data/nn/";
    std::ifstream mf(dir + "references.json");
    EXPECT_TRUE(mf) << "missing " << dir << "references.json";
    const auto manifest = nlohmann::json::parse(mf);
    std::vector<Case> out;
    for (const auto& c : manifest.at("cases")) {
        Case cs{c.at("name"), c.at("op"), c.at("params"), {}};
        std::ifstream f(dir + c.at("file").get<std::string>(), std::ios::binary);
        EXPECT_TRUE(f) << cs.name;
        for (const auto& te : c.at("tensors")) {
            Tensor t;
            // Starting from 1 makes an empty shape a scalar with one value; a shape of [2, 3]
            // gives 6.
            std::size_t n = 1;
            for (const auto& d : te.at("shape")) t.shape.push_back(d.get<std::size_t>()), n *= t.shape.back();
            const bool f64 = te.at("dtype") == "f64";
            t.values.resize(n);
            // The tensors of a case lie back to back in manifest order with no offsets, so a wrong
            // shape or dtype in one entry shifts all those after it.
            for (std::size_t i = 0; i < n; ++i) {
                if (f64) {
                    double v;
                    f.read(reinterpret_cast<char*>(&v), sizeof v);
                    t.values[i] = v;
                } else {
                    float v;
                    f.read(reinterpret_cast<char*>(&v), sizeof v);
                    t.values[i] = v;
                }
            }
            EXPECT_TRUE(f) << cs.name << " is shorter than its manifest";
            cs.t[te.at("name")] = std::move(t);
        }
        // After a short read the stream has already failed and peek returns EOF, so a short file
        // is reported by the check above and not here as well.
        EXPECT_EQ(f.peek(), EOF) << cs.name << " is longer than its manifest";
        out.push_back(std::move(cs));
    }
    return out;
}

// The static is filled on the first call and lives until the process ends, so references returned
// by find stay valid across tests.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = load_cases();
    return all;
}

Mat mat(const Tensor& t) { return Mat::from_span(t.shape.at(0), t.shape.at(1), t.f32()); }

// |got − want| ≤ rel·|want| + abs for every value.
void expect_close(std::span<const float> got, const Tensor& want, const std::string& what, double rel = 1e-5,
                  double abs = 1e-6) {
    // ASSERT leaves the function here, which keeps the loop from indexing past the shorter of the
    // two.
    ASSERT_EQ(got.size(), want.values.size()) << what;
    int bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double w = want.values[i];
        // The comparison is negated so that a NaN, for which <= is false, counts as a failure.
        // With the defaults a wanted 2.0 allows 2.1e-5 and a wanted 0 allows 1e-6.
        if (!(std::fabs(got[i] - w) <= rel * std::fabs(w) + abs)) {
            ADD_FAILURE() << what << "[" << i << "] = " << got[i] << ", torch " << w;
            if (++bad == 5) return;
        }
    }
}

const Case& find(const std::string& name) {
    for (const Case& c : cases())
        if (c.name == name) return c;
    // An unknown name is recorded and an empty Case returned; the caller's next t.at then throws,
    // which ends that test.
    ADD_FAILURE() << "no reference case " << name;
    static const Case none;
    return none;
}

// Equals the number of cases the tests below name: 4 convolutions, 3 products, layer norm,
// softmax, 2 activations and 3 attentions. Adding a case to the manifest means changing it.
TEST(TorchReference, AllCasesPresent) { EXPECT_EQ(cases().size(), 14u); }

TEST(TorchReference, ConvTranspose3d) {
    for (const char* name :
         {"conv_transpose3d_222", "conv_transpose3d_122", "conv_transpose3d_111", "conv_transpose3d_212"}) {
        const Case& c = find(name);
        const Tensor& in = c.t.at("input");
        // The stored input has no batch axis: its four extents are channels, depth, height and
        // width.
        Act x;
        x.channels = in.shape[0];
        x.d = in.shape[1];
        x.h = in.shape[2];
        x.w = in.shape[3];
        const auto values = in.f32();
        x.data.assign(values.begin(), values.end());
        const auto stride = c.params.at("stride").get<std::array<std::size_t, 3>>();
        const Act y = tensor::conv_transpose3d_stride(x, c.t.at("weight").f32(), c.t.at("bias").f32(),
                                                      c.params.at("c_out"), stride);
        const Tensor& want = c.t.at("output");
        EXPECT_EQ(y.channels, want.shape[0]);
        EXPECT_EQ(y.d, want.shape[1]);
        EXPECT_EQ(y.h, want.shape[2]);
        EXPECT_EQ(y.w, want.shape[3]);
        expect_close(y.data, want, name);
    }
}

TEST(TorchReference, LinearAndMatmul) {
    const Case& wb = find("linear_bias");
    const auto w = wb.t.at("weight");
    const std::size_t out = w.shape[0];
    expect_close(linalg::linear(mat(wb.t.at("x")), w.f32(), out, wb.t.at("bias").f32()).data, wb.t.at("output"),
                 "linear with bias");
    const Case& nb = find("linear_nobias");
    // Reuses the output width taken from the biased case, so both linear cases must have weights
    // with the same number of rows.
    expect_close(linalg::linear(mat(nb.t.at("x")), nb.t.at("weight").f32(), out).data, nb.t.at("output"),
                 "linear without bias");
    const Case& mm = find("matmul");
    expect_close(linalg::matmul(mat(mm.t.at("a")), mat(mm.t.at("b"))).data, mm.t.at("output"), "matmul");
}

TEST(TorchReference, LayerNormAndSoftmax) {
    const Case& ln = find("layer_norm");
    // The normalisation overwrites its argument, so the test works on its own Mat and leaves the
    // shared case untouched.
    Mat x = mat(ln.t.at("x"));
    linalg::layer_norm(x.data, x.cols, ln.t.at("weight").f32(), ln.t.at("bias").f32(), ln.params.at("eps"));
    expect_close(x.data, ln.t.at("output"), "layer_norm");
    const Case& sm = find("softmax");
    Mat s = mat(sm.t.at("x"));
    linalg::softmax_rows(s.data, s.cols);
    expect_close(s.data, sm.t.at("output"), "softmax");
}

TEST(TorchReference, Activations) {
    const Case& g = find("gelu");
    auto x = g.t.at("x").f32();
    linalg::gelu(x);
    // With rel at 0 the bound is a flat 1e-6 at every magnitude; the defaults would allow about
    // 3.1e-5 at an output of 3.
    expect_close(x, g.t.at("output"), "gelu against the exact error function", 0.0, 1e-6);
    const Case& q = find("quick_gelu");
    auto y = q.t.at("x").f32();
    linalg::quick_gelu(y);
    expect_close(y, q.t.at("output"), "quick_gelu");
}

TEST(TorchReference, Attention) {
    for (const char* name : {"attention_12x768", "attention_8x256", "attention_causal"}) {
        const Case& c = find(name);
        const Mat out = attention::attention(mat(c.t.at("q")), mat(c.t.at("k")), mat(c.t.at("v")), c.params.at("heads"),
                                             c.params.at("causal"));
        // expect_close sees only a flat list, in which 12×768 and 768×12 have the same length, so
        // rows and columns are compared here.
        EXPECT_EQ(out.rows, c.t.at("output").shape[0]);
        EXPECT_EQ(out.cols, c.t.at("output").shape[1]);
        expect_close(out.data, c.t.at("output"), name);
    }
}

}  // namespace
}  // namespace qrv::nn
