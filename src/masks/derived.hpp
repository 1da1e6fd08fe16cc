// The recipe of a derived structure, kept in the structure's description as one line of text:
// "QRV-DERIVED:" followed by compact JSON with sorted keys. The structure editor reads it back to
// compute the structure again from its named operands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "masks/structops.hpp"

namespace qrv::derived {

// The prefix that marks a description as a recipe.
inline constexpr std::string_view kPrefix = "QRV-DERIVED:";

// One operand: the name of the structure it stands for and its own margin.
struct Dep {
    std::string name;
    structops::Margin margin;

    bool operator==(const Dep&) const = default;
};

struct Derived {
    std::vector<Dep> deps;
    structops::BoolOp op = structops::BoolOp::Union;
    structops::Margin margin;  // on the combined structure
    structops::Cleanup cleanup;
    // Of the operands' geometry and margins when the structure was last computed; 0 when unknown.
    std::uint64_t fingerprint = 0;
    // Set once the structure was edited by hand after it was computed.
    bool overridden = false;

    bool operator==(const Derived&) const = default;

    // The recipe text; every number in the shortest form that reads back, non-finite ones as null.
    std::string encode() const;
    // The recipe of a text, or nothing when the text is not one.
    static std::optional<Derived> decode(std::string_view text);
    // "Ring = ((PTV +10.0 mm) − PTV) +2.0 mm + tidy": the derived structure `name` in one line.
    std::string line(std::string_view name) const;
};

// The margin held by a JSON array of up to six numbers (R, L, A, P, S, I); any other value, a
// missing one (null pointer), and elements that are not numbers give zeros.
structops::Margin margin_of(const nlohmann::json* value);

// A JSON number as the recipe text writes it: plain decimals for 1e-5 ≤ |x| < 1e16 (whole numbers
// with ".0"), else "1.5e+16" / "2.5e-7"; "null" for NaN and infinities.
std::string json_number(double v);

}  // namespace qrv::derived
