/*
 * Prepares the matrices of a rigid transform from its six parameters, and tests, prints and parses
 * 4×4 matrices. Printing rounds to six decimals, so a matrix read back from its own text can
 * differ from the original in finer digits.
 */
#include "geometry/transform.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace qrv::registration {

RigidTransform RigidTransform::make(const std::array<double, 6>& p, const geometry::Vec3& centre) {
    RigidTransform t;
    t.params = p;
    t.centre = centre;
    t.translation = {p[3], p[4], p[5]};
    double sa, ca, sb, cb, sg, cg;
    ::sincos(p[0], &sa, &ca);
    ::sincos(p[1], &sb, &cb);
    ::sincos(p[2], &sg, &cg);
    // Same element formulas as `Rigid::euler_about`; the two have to stay in step for equal angles
    // to mean equal turns.
    t.rotation = {cb * cg,
                  sa * sb * cg - ca * sg,
                  ca * sb * cg + sa * sg,  //
                  cb * sg,
                  sa * sb * sg + ca * cg,
                  ca * sb * sg - sa * cg,  //
                  -sb,
                  sa * cb,
                  ca * cb};
    const Mat3& r = t.rotation;
    t.inverse = {r[0], r[3], r[6], r[1], r[4], r[7], r[2], r[5], r[8]};
    // Each element of R differentiated by rx: sa becomes ca and ca becomes −sa. The first column
    // of R holds no rx, hence its zeros. A change to R has to be carried into all three
    // derivatives.
    t.derivatives[0] = {0,
                        ca * sb * cg + sa * sg,
                        ca * sg - sa * sb * cg,   //
                        0,
                        ca * sb * sg - sa * cg,
                        -ca * cg - sa * sb * sg,  //
                        0,
                        ca * cb,
                        -sa * cb};
    t.derivatives[1] = {-sb * cg, sa * cb * cg, ca * cb * cg,  //
                        -sb * sg, sa * cb * sg, ca * cb * sg,  //
                        -cb,      -sa * sb,     -ca * sb};
    // By rz, row 0 is the negated row 1 of R, row 1 is row 0 of R, and row 2 vanishes because it
    // holds no rz.
    t.derivatives[2] = {-cb * sg,
                        -sa * sb * sg - ca * cg,
                        sa * cg - ca * sb * sg,  //
                        cb * cg,
                        sa * sb * cg - ca * sg,
                        ca * sb * cg + sa * sg,  //
                        0,
                        0,
                        0};
    return t;
}

bool Mat4::is_identity() const {
    for (int i = 0; i < 16; ++i) {
        // Row-major diagonal elements sit at 0, 5, 10 and 15, the multiples of 5.
        const double want = i % 5 == 0 ? 1.0 : 0.0;
        if (!(std::fabs(m[i] - want) < 1e-9)) return false;  // NaN fails the test
    }
    return true;
}

std::string Mat4::to_text() const {
    std::string out;
    for (std::size_t r = 0; r < 4; ++r) {
        if (r != 0) out += '\n';
        fmt::format_to(std::back_inserter(out), "{:.6f} {:.6f} {:.6f} {:.6f}", m[4 * r], m[4 * r + 1], m[4 * r + 2],
                       m[4 * r + 3]);
    }
    return out;
}

std::optional<Mat4> Mat4::from_text(std::string_view text) {
    // The typographic minus (U+2212, bytes E2 88 92) pasted from documents becomes an ASCII
    // minus; every other non-number character separates.
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The casts matter where char is signed, since a raw byte would then compare as negative.
        // The bound keeps a sequence cut short at the end from being read past; its bytes become
        // blanks.
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
            static_cast<unsigned char>(text[i + 1]) == 0x88 && static_cast<unsigned char>(text[i + 2]) == 0x92) {
            s += '-';
            // Together with the loop's own step this passes all three bytes.
            i += 2;
            continue;
        }
        const char c = text[i];
        const bool keep = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
        // A comma separates too, so "1,5" gives 1 and 5. Letters e and E survive inside words, but
        // a lone "e" fails to parse later and is skipped.
        s += keep ? c : ' ';
    }
    Mat4 out;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        std::string_view piece(s.data() + i, j - i);
        i = j;
        // from_chars takes no leading '+'; the grammar allows one.
        std::string_view body = piece;
        if (!body.empty() && body[0] == '+') body.remove_prefix(1);
        if (body.empty() || body[0] == '+') continue;
        double v = 0.0;
        const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
        // The whole piece has to be one number: "1-2" stops at the second sign and is dropped
        // entirely, as is a value out of double's range.
        if (ec != std::errc() || end != body.data() + body.size()) continue;
        // A 17th number rejects the text, and the check comes before the write so that `m` is
        // never overrun.
        if (count == 16) return std::nullopt;
        out.m[count++] = v;
    }
    if (count != 16) return std::nullopt;
    return out;
}

}  // namespace qrv::registration
