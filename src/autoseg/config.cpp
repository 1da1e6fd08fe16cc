/*
 * Turns the text of a plans file into a `ModelConfig`, or into an error at the first entry that
 * does not fit. The small readers at the top return either a pointer into the parsed document or a
 * checked value, and `from_plans_json` calls them in a fixed order: what kind of model it is, then
 * sizes, then the per-stage lists, then intensities. The number of strides sets the stage count,
 * and the other per-stage lists are measured against it. The pointers stay valid because the
 * parsed root lives until the function returns.
 */
#include "autoseg/config.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace qrv::autoseg {
namespace {

using Json = nlohmann::json;

// A member of an object, or null when the value is no object or lacks the key.
const Json* member(const Json* obj, std::string_view key) {
    // Accepting null lets lookups be nested: if the outer key is absent, the inner call gives null
    // too, and one test at the end covers both.
    if (obj == nullptr || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
}

// A JSON number written without fraction or exponent that fits in 64 bits and is not negative.
bool is_count(const Json& v) { return v.is_number_unsigned(); }

// The non-negative integers of an array, other elements skipped.
std::vector<std::size_t> counts_of(const Json& arr) {
    std::vector<std::size_t> out;
    for (const auto& e : arr)
        if (is_count(e)) out.push_back(static_cast<std::size_t>(e.get<std::uint64_t>()));
    return out;
}

// An array of exactly three non-negative integers, as "patch_size" is read; `name` goes into the
// messages.
Result<Triple> triple(const Json* v, std::string_view name) {
    if (v == nullptr) return fail("{}", name);
    if (!v->is_array()) return fail("plans.json: {} not an array", name);
    const auto c = counts_of(*v);
    // The length is taken after unsuitable elements were skipped, so [128, 1.5, 128] counts as two
    // and is refused.
    if (c.size() != 3) return fail("plans.json: {} is not length 3", name);
    return Triple{c[0], c[1], c[2]};
}

Result<std::size_t> count_member(const Json* cfg, std::string_view key) {
    const Json* v = member(cfg, key);
    if (v == nullptr || !is_count(*v)) return fail("{}", key);
    return static_cast<std::size_t>(v->get<std::uint64_t>());
}

// Reads a list of triples, one per stage, and gives up at the first bad entry; `entry_name` is
// what the message calls such an entry. An empty list passes here and is refused by the caller's
// stage check.
Result<std::vector<Triple>> triples(const Json* cfg, std::string_view key, std::string_view entry_name) {
    const Json* v = member(cfg, key);
    if (v == nullptr || !v->is_array()) return fail("{}", key);
    std::vector<Triple> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        QRV_TRY(const Triple t, triple(&e, entry_name));
        out.push_back(t);
    }
    return out;
}

// Elements that are no counts are skipped, which shortens the list; the caller compares its length
// with the stage count.
Result<std::vector<std::size_t>> conv_counts(const Json* cfg, std::string_view key) {
    const Json* v = member(cfg, key);
    if (v == nullptr || !v->is_array()) return fail("plans.json: {}", key);
    return counts_of(*v);
}

// Integers are accepted as well as fractions, so a bound written as -1004 reads the same as
// -1004.0. The value is narrowed from double to float.
Result<float> intensity(const Json& props, std::string_view key) {
    const Json* v = member(&props, key);
    if (v == nullptr || !v->is_number()) return fail("plans.json: intensity {}", key);
    return static_cast<float>(v->get<double>());
}

}  // namespace

Result<ModelConfig> ModelConfig::from_plans_json(std::string_view text) {
    Json root;
    // The parser reports malformed text, empty text included, by throwing; the exception is turned
    // into an error value here so that callers have one way of failing.
    try {
        root = Json::parse(text);
    } catch (const Json::exception& e) {
        return std::unexpected(Error(e.what()).context("parse plans.json"));
    }

    const Json* tf = member(&root, "transpose_forward");
    if (tf == nullptr || !tf->is_array()) return fail("plans.json: transpose_forward missing");
    // Collected as signed numbers so that a negative axis is kept and shows up in the message.
    // Only the identity order passes; [0, 2, 1] is refused, since nothing here reorders the sizes
    // and spacings read below.
    std::vector<std::int64_t> axes;
    for (const auto& e : *tf)
        if (e.is_number_integer()) axes.push_back(e.get<std::int64_t>());
    if (axes != std::vector<std::int64_t>{0, 1, 2})
        return fail("plans.json: unsupported transpose_forward [{}]", fmt::join(axes, ", "));

    const Json* cfg = member(member(&root, "configurations"), "3d_fullres");
    if (cfg == nullptr) return fail("plans.json: no 3d_fullres configuration");

    // The null test has to come first, as the later tests dereference the pointer. `dump` prints a
    // value of whatever type, so a number in this place is reported too.
    const Json* arch = member(cfg, "UNet_class_name");
    if (arch == nullptr || !arch->is_string() || arch->get<std::string>() != "PlainConvUNet")
        return fail("plans.json: unsupported architecture {} (only PlainConvUNet)",
                    arch == nullptr ? std::string("(missing)") : arch->dump());

    ModelConfig c;
    const Json* schemes = member(cfg, "normalization_schemes");
    // Only the first channel's scheme is looked at. A missing, empty or non-text entry becomes an
    // empty text and ends in the refusal below.
    const Json* scheme = (schemes != nullptr && schemes->is_array() && !schemes->empty()) ? &(*schemes)[0] : nullptr;
    const std::string scheme_text = (scheme != nullptr && scheme->is_string()) ? scheme->get<std::string>() : "";
    if (scheme_text == "CTNormalization")
        c.zscore = false;
    else if (scheme_text == "ZScoreNormalization")
        c.zscore = true;
    else
        return fail("plans.json: unsupported normalization scheme \"{}\"", scheme_text);

    QRV_TRY(c.patch_size, triple(member(cfg, "patch_size"), "patch_size"));

    const Json* sp = member(cfg, "spacing");
    if (sp == nullptr || !sp->is_array()) return fail("spacing");
    std::vector<double> spacing;
    for (const auto& e : *sp)
        if (e.is_number()) spacing.push_back(e.get<double>());
    if (spacing.size() != 3) return fail("plans.json: spacing is not length 3");
    c.spacing = {spacing[0], spacing[1], spacing[2]};

    QRV_TRY(const std::size_t base, count_member(cfg, "UNet_base_num_features"));
    QRV_TRY(const std::size_t most, count_member(cfg, "unet_max_num_features"));
    // Both lists must be arrays before either's entries are read.
    for (const char* key : {"pool_op_kernel_sizes", "conv_kernel_sizes"}) {
        const Json* v = member(cfg, key);
        if (v == nullptr || !v->is_array()) return fail("{}", key);
    }
    QRV_TRY(c.strides, triples(cfg, "pool_op_kernel_sizes", "pool_op_kernel_sizes[i]"));
    QRV_TRY(c.kernel_sizes, triples(cfg, "conv_kernel_sizes", "conv_kernel_sizes[i]"));
    // From here on `n` is the stage count. It must not be zero, and each stage needs both a stride
    // and a kernel.
    const std::size_t n = c.strides.size();
    if (n == 0 || c.kernel_sizes.size() != n) return fail("plans.json: inconsistent stage counts");

    c.features.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Channels double with each stage up to the maximum: base 32 and maximum 320 over six
        // stages give 32, 64, 128, 256, 320, 320. The shift is held at 31 because shifting a
        // 64-bit value by 64 or more is undefined.
        const unsigned shift = static_cast<unsigned>(std::min<std::size_t>(i, 31));
        const std::uint64_t b = base;
        // A shift that would lose high bits saturates instead, so the cap below still picks the
        // maximum rather than a wrapped small number.
        const std::uint64_t scaled = b > (std::numeric_limits<std::uint64_t>::max() >> shift)
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : b << shift;
        c.features.push_back(static_cast<std::size_t>(std::min<std::uint64_t>(scaled, most)));
    }

    QRV_TRY(c.n_conv_encoder, conv_counts(cfg, "n_conv_per_stage_encoder"));
    QRV_TRY(c.n_conv_decoder, conv_counts(cfg, "n_conv_per_stage_decoder"));
    // The deepest stage has no decoder counterpart: six stages need six encoder counts and five
    // decoder counts.
    if (c.n_conv_encoder.size() != n || c.n_conv_decoder.size() + 1 != n)
        return fail("plans.json: conv-per-stage lengths do not match stage count");

    if (c.zscore) {
        // Neutral values: infinite bounds clip nothing, and mean 0 with deviation 1 leaves
        // intensities unchanged until the run puts in its own.
        c.clip_low = -std::numeric_limits<float>::infinity();
        c.clip_high = std::numeric_limits<float>::infinity();
        c.mean = 0.0f;
        c.std = 1.0f;
    } else {
        const Json* props = member(&root, "foreground_intensity_properties_per_channel");
        // The properties may be an array or an object keyed by channel number; either way channel
        // 0 is used. `member` copes with a null `props`.
        const Json* p0 = (props != nullptr && props->is_array() && !props->empty()) ? &(*props)[0] : member(props, "0");
        if (p0 == nullptr) return fail("plans.json: intensity properties missing");
        QRV_TRY(c.clip_low, intensity(*p0, "percentile_00_5"));
        QRV_TRY(c.clip_high, intensity(*p0, "percentile_99_5"));
        QRV_TRY(c.mean, intensity(*p0, "mean"));
        QRV_TRY(c.std, intensity(*p0, "std"));
    }
    return c;
}

}  // namespace qrv::autoseg
