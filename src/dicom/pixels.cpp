#include "dicom/pixels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include "base/default_init.hpp"
#include "base/par.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/elements.hpp"

namespace qrv::pixels {

namespace {

// Stored values of one sample type: shifted down past the unused low bits, masked to Bits
// Stored and sign-extended for signed data, in an integer wide enough for every stored value.
template <class T>
using Wide = std::conditional_t<(sizeof(T) < 4), std::int32_t, std::int64_t>;

template <class T>
struct Sample {
    int shift = 0;
    Wide<T> mask = 0;
    Wide<T> sign = 0;  // the top stored bit for signed data, else 0

    explicit Sample(const Decoded& d) {
        const int bits = std::min(d.bits_stored, static_cast<int>(8 * sizeof(T)));
        shift = std::max(0, d.high_bit + 1 - bits);
        mask = bits <= 0 ? 0 : static_cast<Wide<T>>((std::uint64_t{1} << bits) - 1);
        sign = d.is_signed && bits > 0 ? static_cast<Wide<T>>(std::uint64_t{1} << (bits - 1)) : 0;
    }
    Wide<T> operator()(const std::uint8_t* p) const {
        T raw;
        std::memcpy(&raw, p, sizeof raw);  // the toolkit holds OW data in host byte order
        const Wide<T> v = (static_cast<Wide<T>>(raw) >> shift) & mask;
        return (v ^ sign) - sign;  // sign extension without a branch
    }
};

// Floating-point exceptions are never looked at in the conversion; telling GCC so lets it turn
// the clamps and comparisons below into vector selects (results are the same either way).
#if defined(__GNUC__) && !defined(__clang__)
#define QRV_SELECTS_WITHOUT_TRAPS __attribute__((optimize("no-trapping-math")))
#else
#define QRV_SELECTS_WITHOUT_TRAPS
#endif

// A rescaled value as a voxel: rounded half away from zero and saturated to 16 bits; not-a-number
// becomes 0. Written without a library call so the loops around it vectorise: the value is
// first clamped well beyond the 16-bit range, where truncation to 32 bits is exact, and the
// fraction left by truncation (exact in floats) decides the rounding.
QRV_SELECTS_WITHOUT_TRAPS inline std::int16_t round_saturate(float f) {
    float c = f < -40000.0f ? -40000.0f : f;
    c = c > 40000.0f ? 40000.0f : c;
    c = f != f ? 0.0f : c;
    std::int32_t i = static_cast<std::int32_t>(c);
    const float frac = c - static_cast<float>(i);
    i += static_cast<std::int32_t>(frac >= 0.5f) - static_cast<std::int32_t>(frac <= -0.5f);
    i = i < -32768 ? -32768 : i;
    i = i > 32767 ? 32767 : i;
    return static_cast<std::int16_t>(i);
}

// Whether stored + intercept is exact in 16 bits for every possible stored value.
bool integer_way(const Decoded& d) {
    if (d.slope != 1.0 || !std::isfinite(d.intercept) || std::floor(d.intercept) != d.intercept) return false;
    int b = std::min(d.bits_stored, 16);
    if (b == 0) b = 1;
    const double lo = d.is_signed ? -std::ldexp(1.0, b - 1) : 0.0;
    const double hi = d.is_signed ? std::ldexp(1.0, b - 1) - 1.0 : std::ldexp(1.0, b) - 1.0;
    return lo + d.intercept >= -32768.0 && d.intercept + hi <= 32767.0;
}

// Calls voxel(i) for the samples [b, e), writes each voxel to out[i] and returns their range.
// The loop is plain on purpose: the compiler turns it into vector code, eight 16-bit voxels to a
// 128-bit register, the range kept lane by lane and folded at the end.
template <class Voxel>
Range convert_each(std::size_t b, std::size_t e, std::int16_t* __restrict out, Voxel&& voxel) {
    std::int16_t lo = 32767, hi = -32768;
    for (std::size_t i = b; i < e; ++i) {
        const std::int16_t v = voxel(i);
        out[i] = v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    return {lo, hi};
}

// Samples [b, e): stored + intercept, which integer_way has shown to fit in 16 bits. Every step
// is taken in 16-bit words: the mask and the sign extension of a stored value of at most 16 bits,
// and the sum, whose true value fits, are all exact modulo 2^16. Stored values that begin at bit
// 0 (nearly all) are converted by a loop without the shift.
template <class T, bool Shifted>
Range integer_range(const Decoded& d, std::size_t b, std::size_t e, std::int16_t* __restrict out) {
    const Sample<T> sample(d);
    const int shift = Shifted ? sample.shift : 0;
    const auto mask = static_cast<std::uint16_t>(sample.mask);
    const auto sign = static_cast<std::uint16_t>(sample.sign);
    const auto icpt = static_cast<std::uint16_t>(static_cast<std::int32_t>(d.intercept));
    const std::uint8_t* __restrict p = d.data;
    return convert_each(b, e, out, [&](std::size_t i) {
        T raw;
        std::memcpy(&raw, p + i * sizeof(T), sizeof raw);  // the toolkit holds OW data in host byte order
        auto word = static_cast<std::uint16_t>(raw);
        if constexpr (Shifted) word = static_cast<std::uint16_t>(word >> shift);
        const auto v = static_cast<std::uint16_t>(word & mask);
        return static_cast<std::int16_t>(static_cast<std::uint16_t>((v ^ sign) - sign + icpt));
    });
}

#if defined(__SSE2__)
// The 16-bit integer way of samples [b, e) that begin at bit 0, eight to a register, with the
// voxels stored past the caches: a store that does not keep the line spares the read of the line
// it fills, and a block of voxels is not read again soon. Only for a run long enough to pay for
// the fence at its end.
constexpr std::size_t kStreamedSamples = std::size_t{1} << 13;

Range integer_range_streamed(const Decoded& d, std::size_t b, std::size_t e, std::int16_t* __restrict out) {
    const Sample<std::uint16_t> sample(d);
    const auto mask = static_cast<std::uint16_t>(sample.mask);
    const auto sign = static_cast<std::uint16_t>(sample.sign);
    const auto icpt = static_cast<std::uint16_t>(static_cast<std::int32_t>(d.intercept));
    const std::uint8_t* __restrict p = d.data;
    const auto voxel = [&](std::size_t i) {
        std::uint16_t word;
        std::memcpy(&word, p + 2 * i, sizeof word);
        const auto v = static_cast<std::uint16_t>(word & mask);
        return static_cast<std::int16_t>(static_cast<std::uint16_t>((v ^ sign) - sign + icpt));
    };
    std::int16_t lo = 32767, hi = -32768;
    const auto one = [&](std::size_t i) {
        const std::int16_t v = voxel(i);
        out[i] = v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    };
    std::size_t i = b;
    // Up to the first voxel on a 16-byte boundary (a voxel array is 2-byte aligned).
    while (i < e && (reinterpret_cast<std::uintptr_t>(out + i) & 15) != 0) one(i++);
    const __m128i m = _mm_set1_epi16(static_cast<short>(mask));
    const __m128i s = _mm_set1_epi16(static_cast<short>(sign));
    const __m128i c = _mm_set1_epi16(static_cast<short>(icpt));
    __m128i vlo = _mm_set1_epi16(32767);
    __m128i vhi = _mm_set1_epi16(-32768);
    for (; i + 8 <= e; i += 8) {
        const __m128i w = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i)), m);
        const __m128i v = _mm_add_epi16(_mm_sub_epi16(_mm_xor_si128(w, s), s), c);
        vlo = _mm_min_epi16(vlo, v);
        vhi = _mm_max_epi16(vhi, v);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), v);
    }
    _mm_sfence();  // the streamed stores are seen before anything after the conversion
    while (i < e) one(i++);
    alignas(16) std::int16_t lanes[2][8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), vlo);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), vhi);
    for (int k = 0; k < 8; ++k) {
        lo = std::min(lo, lanes[0][k]);
        hi = std::max(hi, lanes[1][k]);
    }
    return {lo, hi};
}
#endif

// Samples [b, e): the toolkit's 32-bit float of stored × slope + intercept (computed in double),
// rounded and saturated. Written out rather than through convert_each, so that the whole loop
// is compiled without traps and becomes vector code.
template <class T>
QRV_SELECTS_WITHOUT_TRAPS Range float_range(const Decoded& d, std::size_t b, std::size_t e,
                                            std::int16_t* __restrict out) {
    const Sample<T> sample(d);
    const double slope = d.slope;
    const double icpt = d.intercept;
    const std::uint8_t* __restrict p = d.data;
    std::int16_t lo = 32767, hi = -32768;
    for (std::size_t i = b; i < e; ++i) {
        const std::int16_t v =
            round_saturate(static_cast<float>(static_cast<double>(sample(p + i * sizeof(T))) * slope + icpt));
        out[i] = v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    return {lo, hi};
}

// The float way's voxel of every stored value, indexed by the value's bits as stored (after the
// shift and the mask, before the sign extension): for images of many more samples than there are
// stored values, one table look-up per sample replaces the arithmetic.
template <class T>
QRV_SELECTS_WITHOUT_TRAPS void float_table(const Decoded& d, std::size_t values, std::int16_t* __restrict table) {
    const Sample<T> sample(d);
    const double slope = d.slope;
    const double icpt = d.intercept;
    for (std::size_t k = 0; k < values; ++k) {
        const Wide<T> v = (static_cast<Wide<T>>(k) ^ sample.sign) - sample.sign;
        table[k] = round_saturate(static_cast<float>(static_cast<double>(v) * slope + icpt));
    }
}

// Samples [b, e) through a table of float_table.
template <class T>
Range table_range(const Decoded& d, const std::int16_t* __restrict table, std::size_t b, std::size_t e,
                  std::int16_t* __restrict out) {
    const Sample<T> sample(d);
    const int shift = sample.shift;
    const auto mask = static_cast<std::uint16_t>(sample.mask);
    const std::uint8_t* __restrict p = d.data;
    return convert_each(b, e, out, [&](std::size_t i) {
        T raw;
        std::memcpy(&raw, p + i * sizeof(T), sizeof raw);
        return table[static_cast<std::uint16_t>(raw >> shift) & mask];
    });
}

// Large images are converted in chunks on the pool; a slice of a series is usually one chunk
// or a few, inside the loop over the series' files.
constexpr std::size_t kConvertGrain = std::size_t{1} << 16;

// The float way goes through a table when the image holds at least this many samples per
// stored value: building the table then costs well under converting every sample directly.
constexpr std::size_t kSamplesPerTableEntry = 2;

// The conversion for samples of type T.
template <class T>
Range convert_as(const Decoded& d, std::size_t n, std::int16_t* out) {
    const auto in_chunks = [&](auto&& range) -> Range {
        if (n <= kConvertGrain) return range(std::size_t{0}, n);
        return par::reduce(n, kConvertGrain, Range{}, range,
                           [](Range a, Range b) { return Range{std::min(a.min, b.min), std::max(a.max, b.max)}; });
    };
    if constexpr (sizeof(T) <= 2) {
        if (integer_way(d)) {
            if (Sample<T>(d).shift != 0)
                return in_chunks([&](std::size_t b, std::size_t e) { return integer_range<T, true>(d, b, e, out); });
#if defined(__SSE2__)
            if constexpr (sizeof(T) == 2)
                return in_chunks([&](std::size_t b, std::size_t e) {
                    return e - b >= kStreamedSamples ? integer_range_streamed(d, b, e, out)
                                                     : integer_range<T, false>(d, b, e, out);
                });
#endif
            return in_chunks([&](std::size_t b, std::size_t e) { return integer_range<T, false>(d, b, e, out); });
        }
        const std::size_t values = static_cast<std::size_t>(Sample<T>(d).mask) + 1;
        if (n / kSamplesPerTableEntry >= values) {
            base::UninitVector<std::int16_t> table(values);  // every entry written below
            float_table<T>(d, values, table.data());
            return in_chunks([&](std::size_t b, std::size_t e) { return table_range<T>(d, table.data(), b, e, out); });
        }
    }
    return in_chunks([&](std::size_t b, std::size_t e) { return float_range<T>(d, b, e, out); });
}

}  // namespace

Range convert(const Decoded& d, std::size_t n, std::int16_t* out) {
    if (d.bits_allocated == 8) return convert_as<std::uint8_t>(d, n, out);
    if (d.bits_allocated == 16) return convert_as<std::uint16_t>(d, n, out);
    return convert_as<std::uint32_t>(d, n, out);
}

namespace {

// The pixel module of one header, without the data.
template <class Item>
Result<Decoded> pixel_module_in(const Item& ds) {
    Decoded d;
    auto rows = ds.i32(DCM_Rows);
    auto cols = ds.i32(DCM_Columns);
    if (!rows || !cols || *rows <= 0 || *cols <= 0) return fail("the image has no valid Rows and Columns");
    d.rows = static_cast<std::size_t>(*rows);
    d.cols = static_cast<std::size_t>(*cols);
    d.frames = std::max<long>(1, ds.i32(DCM_NumberOfFrames).value_or(1));
    auto bits_allocated = ds.i32(DCM_BitsAllocated);
    if (!bits_allocated) return fail("the image has no Bits Allocated");
    d.bits_allocated = *bits_allocated;
    // Bits Stored and High Bit are repaired the way viewers do: at most Bits Allocated, and a
    // High Bit that does not fit is taken as Bits Stored - 1.
    d.bits_stored = std::clamp(ds.i32(DCM_BitsStored).value_or(d.bits_allocated), 1, std::max(1, d.bits_allocated));
    d.high_bit = ds.i32(DCM_HighBit).value_or(d.bits_stored - 1);
    if (d.high_bit < d.bits_stored - 1 || d.high_bit >= d.bits_allocated) d.high_bit = d.bits_stored - 1;
    d.is_signed = ds.i32(DCM_PixelRepresentation).value_or(0) != 0;
    d.slope = ds.f64(DCM_RescaleSlope).value_or(1.0);
    d.intercept = ds.f64(DCM_RescaleIntercept).value_or(0.0);
    return d;
}

// A short name of a compressed transfer syntax for refusals: the family for those that have
// several members ("JPEG 2000" for its lossless and lossy forms), the toolkit's name otherwise.
std::string syntax_name(const DcmXfer& x) {
    const std::string_view uid = x.getXferID();
    static constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
        {"1.2.840.10008.1.2.4.90", "JPEG 2000"},
        {"1.2.840.10008.1.2.4.91", "JPEG 2000"},
        {"1.2.840.10008.1.2.4.92", "JPEG 2000 Part 2"},
        {"1.2.840.10008.1.2.4.93", "JPEG 2000 Part 2"},
        {"1.2.840.10008.1.2.4.201", "High-Throughput JPEG 2000"},
        {"1.2.840.10008.1.2.4.202", "High-Throughput JPEG 2000"},
        {"1.2.840.10008.1.2.4.203", "High-Throughput JPEG 2000"},
    };
    for (const auto& [id, name] : kFamilies)
        if (uid == id) return std::string(name);
    return x.getXferName();
}

}  // namespace

std::uint64_t max_fragments(const Decoded& d) {
    const std::uint64_t bytes =
        std::uint64_t{d.rows} * d.cols * static_cast<std::uint64_t>(std::max(1, d.bits_allocated / 8)) * 3;
    return static_cast<std::uint64_t>(std::max<long>(1, d.frames)) * (kFragmentsPerFrame + bytes / kBytesPerFragment);
}

namespace {

// The fragments of a single frame joined into one, in one pass: the toolkit's decoders reach
// each fragment by walking the list from its start, which takes time growing with the square of
// their count. The offset table (the first item) stays.
Status join_fragments(DcmPixelSequence& seq) {
    std::vector<std::uint8_t> joined;
    DcmPixelItem* item = nullptr;
    while (seq.card() > 1 && seq.remove(item, 1).good() && item) {
        Uint8* bytes = nullptr;
        const Uint32 length = item->getLength();
        if (length > 0 && item->getUint8Array(bytes).good() && bytes)
            joined.insert(joined.end(), bytes, bytes + length);
        delete item;
    }
    if (joined.size() % 2 != 0) joined.push_back(0);
    auto* one = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    if (one->putUint8Array(joined.data(), static_cast<Uint32>(joined.size())).bad() || seq.insert(one).bad()) {
        delete one;
        return fail("the fragments of the compressed frame could not be joined");
    }
    return {};
}

}  // namespace

Result<Decoded> pixel_module(const elements::ToolkitItem& ds) { return pixel_module_in(ds); }
Result<Decoded> pixel_module(const elements::FastItem& ds) { return pixel_module_in(ds); }

Result<Decoded> decode(DcmDataset& ds) {
    DcmElement* el = nullptr;
    if (ds.findAndGetElement(DCM_PixelData, el, OFFalse).bad() || el == nullptr)
        return fail("the file has no Pixel Data element");
    if (el->ident() != EVR_PixelData) return fail("the Pixel Data element is not pixel data");
    auto* pd = OFstatic_cast(DcmPixelData*, el);

    const E_TransferSyntax original = ds.getOriginalXfer();
    const DcmXfer ox(original);
    if (ox.isEncapsulated()) {
        dcmtk_setup::ensure_decoders();
        if (!DcmCodecList::canChangeCoding(original, EXS_LittleEndianExplicit))
            return fail("{} ({}) is not supported", syntax_name(ox), ox.getXferID());
        // The decoder sizes its output by the header alone: a few kilobytes may claim gigabytes.
        QRV_TRY(const Decoded declared, pixel_module(elements::ToolkitItem{&ds}));
        const std::uint64_t per_frame = std::uint64_t{declared.rows} * declared.cols;
        if (per_frame > kMaxFramePixels)
            return fail("the image declares {}x{} pixels per frame, more than the {} a compressed frame may hold",
                        declared.cols, declared.rows, kMaxFramePixels);
        DcmPixelSequence* seq = nullptr;
        if (pd->getEncapsulatedRepresentation(original, nullptr, seq).bad() || seq == nullptr)
            return fail("the {} pixel data has no fragments", ox.getXferName());
        // Each frame takes at least one fragment; the first item is the offset table.
        const unsigned long fragments = seq->card() > 0 ? seq->card() - 1 : 0;
        if (static_cast<unsigned long>(declared.frames) > fragments)
            return fail("the image declares {} frame(s), but its compressed pixel data holds {} fragment(s)",
                        declared.frames, fragments);
        // No encoder cuts a frame into pieces much smaller than what it decodes to; a table of
        // far more fragments than that only costs the decoder time.
        const std::uint64_t allowed = max_fragments(declared);
        if (fragments > allowed)
            return fail(
                "its compressed pixel data holds {} fragments, far more than its {} frame(s) of {}x{} pixels "
                "need (at most {}): refused before decoding",
                fragments, declared.frames, declared.cols, declared.rows, allowed);
        if (declared.frames == 1 && fragments > kFragmentsPerFrame) QRV_CHECK(join_fragments(*seq));
        OFCondition c = ds.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
        if (c.bad() || !ds.hasRepresentation(EXS_LittleEndianExplicit, nullptr))
            return fail("the {} pixel data could not be decoded: {}", ox.getXferName(), c.text());
    }

    QRV_TRY(Decoded d, pixel_module(elements::ToolkitItem{&ds}));
    Uint8* bytes = nullptr;
    OFCondition c = pd->getUint8Array(bytes);
    if (c.bad()) return fail("the pixel data could not be read: {}", c.text());
    d.data = bytes;
    d.bytes = bytes ? pd->getLength() : 0;
    return d;
}

Status check_samples(const Decoded& d, std::string_view shown) {
    if (d.bits_allocated != 8 && d.bits_allocated != 16 && d.bits_allocated != 32)
        return fail(
            Error::make("Bits Allocated {} is not supported", d.bits_allocated).context("convert pixels of {}", shown));
    if (d.bytes / static_cast<std::size_t>(d.bits_allocated / 8) < d.rows * d.cols)
        return fail("pixel buffer smaller than Rows×Columns in {}", shown);
    return {};
}

void floats_of(const Decoded& d, std::size_t n, float* out) {
    const double slope = d.slope;
    const double icpt = d.intercept;
    auto sample = [&]<class T>(T) {
        const Sample<T> s(d);
        const std::uint8_t* p = d.data;
        for (std::size_t i = 0; i < n; ++i, p += sizeof(T))
            out[i] = static_cast<float>(static_cast<double>(s(p)) * slope + icpt);
    };
    if (d.bits_allocated == 8)
        sample(std::uint8_t{});
    else if (d.bits_allocated == 16)
        sample(std::uint16_t{});
    else
        sample(std::uint32_t{});
}

namespace {

// The 16-bit words of one element, whether written unsigned or signed.
std::optional<std::vector<std::uint16_t>> words_of(DcmItem& item, const DcmTagKey& tag) {
    unsigned long n = 0;
    const Uint16* u = nullptr;
    if (item.findAndGetUint16Array(tag, u, &n, OFFalse).good() && u) return std::vector<std::uint16_t>(u, u + n);
    const Sint16* s = nullptr;
    if (item.findAndGetSint16Array(tag, s, &n, OFFalse).good() && s) {
        std::vector<std::uint16_t> out(n);
        std::memcpy(out.data(), s, n * sizeof(std::uint16_t));
        return out;
    }
    return std::nullopt;
}

// A look-up table: values below its first mapped value take its first entry, above its last
// the last one.
struct Lut {
    std::int64_t first = 0;
    int bits = 16;
    std::vector<std::uint16_t> data;
    std::uint16_t operator()(std::int64_t v) const {
        const auto last = static_cast<std::int64_t>(data.size()) - 1;
        return data[static_cast<std::size_t>(std::clamp<std::int64_t>(v - first, 0, last))];
    }
};

// The table of `descriptor` (entries, first mapped value, bits) and `data` in `item`; 8-bit
// entries may be one to a word or packed two to a word.
Result<Lut> lut_of(DcmItem& item, const DcmTagKey& descriptor, const DcmTagKey& data, bool signed_first,
                   std::string_view what) {
    const auto desc = words_of(item, descriptor);
    if (!desc || desc->size() < 3) return fail("its {} has no descriptor of three values", what);
    Lut l;
    const std::size_t entries = (*desc)[0] == 0 ? 65536 : (*desc)[0];
    l.first = signed_first ? std::int64_t{static_cast<std::int16_t>((*desc)[1])} : std::int64_t{(*desc)[1]};
    l.bits = (*desc)[2];
    if (l.bits < 1 || l.bits > 16) return fail("its {} declares {} bits per entry", what, l.bits);
    const auto words = words_of(item, data);
    if (!words) return fail("its {} has no data", what);
    if (words->size() >= entries) {
        l.data.assign(words->begin(), words->begin() + static_cast<std::ptrdiff_t>(entries));
    } else if (l.bits <= 8 && 2 * words->size() >= entries) {
        l.data.resize(entries);
        for (std::size_t i = 0; i < entries; ++i)
            l.data[i] = static_cast<std::uint16_t>(((*words)[i / 2] >> (8 * (i % 2))) & 0xFF);
    } else {
        return fail("its {} holds {} value(s) where its descriptor declares {}", what, words->size(), entries);
    }
    const auto mask = static_cast<std::uint16_t>((1u << l.bits) - 1);
    for (auto& v : l.data) v &= mask;
    return l;
}

// The luminance of one colour, as the Y of YBR_FULL defines it.
double luminance(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

// Grey samples of `bits` (8 or 16) made here, unsigned and without a rescale.
Decoded made(const Decoded& from, std::vector<std::uint8_t>& own, int bits) {
    Decoded d = from;
    d.data = own.data();
    d.bytes = own.size();
    d.bits_allocated = d.bits_stored = bits;
    d.high_bit = bits - 1;
    d.is_signed = false;
    d.slope = 1.0;
    d.intercept = 0.0;
    return d;
}

// Writes grey(i) for every pixel i as samples of `bits`.
template <class Value>
void fill(std::vector<std::uint8_t>& own, std::size_t n, int bits, Value&& grey) {
    own.resize(n * static_cast<std::size_t>(bits / 8));
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint16_t>(grey(i));
        if (bits == 8)
            own[i] = static_cast<std::uint8_t>(v);
        else
            std::memcpy(own.data() + 2 * i, &v, 2);
    }
}

// The stored value of sample i of one component: 8 or 16 bits allocated.
std::int64_t stored_at(const Decoded& d, std::size_t i) {
    if (d.bits_allocated == 8) return Sample<std::uint8_t>(d)(d.data + i);
    if (d.bits_allocated == 16) return Sample<std::uint16_t>(d)(d.data + 2 * i);
    return Sample<std::uint32_t>(d)(d.data + 4 * i);
}

}  // namespace

Result<Grey> grey_of(DcmItem& ds, const Decoded& d) {
    Grey g;
    g.d = d;
    const std::string photometric = elements::str_of(ds, DCM_PhotometricInterpretation).value_or("MONOCHROME2");
    const int samples = elements::i32_of(ds, DCM_SamplesPerPixel).value_or(1);
    const bool planes = elements::i32_of(ds, DCM_PlanarConfiguration).value_or(0) == 1;
    const std::size_t n = d.rows * d.cols;
    const std::size_t word = static_cast<std::size_t>(std::max(1, d.bits_allocated / 8));
    const auto needs = [&](std::size_t count) -> Status {
        if (d.bits_allocated != 8 && d.bits_allocated != 16)
            return fail("{} pixel data of {} bits allocated is not supported", photometric, d.bits_allocated);
        if (d.bytes / word < count)
            return fail("its {} pixel data holds {} sample(s) where {} × {} pixels need {}", photometric,
                        d.bytes / word, d.cols, d.rows, count);
        return {};
    };

    if (photometric == "MONOCHROME1" || photometric == "MONOCHROME2") {
        if (samples != 1) return fail("{} with {} samples per pixel is not supported", photometric, samples);
        g.monochrome1 = photometric == "MONOCHROME1";
        DcmItem* lut_item = nullptr;
        if (ds.findAndGetSequenceItem(DCM_ModalityLUTSequence, lut_item, 0).good() && lut_item) {
            if (d.bits_allocated > 16) return fail("a Modality LUT over 32-bit samples is not supported");
            // One that cannot be read is named and not applied: the samples are read as without it.
            auto read = lut_of(*lut_item, DCM_LUTDescriptor, DCM_LUTData, d.is_signed, "Modality LUT");
            if (!read) {
                g.note = fmt::format("{}, so it is not applied and its values are read with its rescale",
                                     read.error().chain());
                return g;
            }
            const Lut& lut = *read;
            if (d.bytes / word < n) return g;  // the caller names the short buffer
            fill(g.own, n, 16, [&](std::size_t i) { return lut(stored_at(d, i)); });
            g.d = made(d, g.own, 16);
            g.note = fmt::format("its Modality LUT ({} entries from {}) gives its values in place of a rescale",
                                 lut.data.size(), lut.first);
        }
        return g;
    }
    const auto bits = d.bits_allocated;
    const auto colour = [&](auto&& component) {
        fill(g.own, n, bits, [&](std::size_t i) {
            return std::nearbyint(luminance(static_cast<double>(component(i, 0)), static_cast<double>(component(i, 1)),
                                            static_cast<double>(component(i, 2))));
        });
        g.d = made(d, g.own, bits);
    };
    const Decoded unsigned_samples = [&] {
        Decoded u = d;
        u.is_signed = false;
        return u;
    }();
    if (photometric == "RGB") {
        if (samples != 3) return fail("RGB with {} samples per pixel is not supported", samples);
        QRV_CHECK(needs(3 * n));
        colour(
            [&](std::size_t i, std::size_t c) { return stored_at(unsigned_samples, planes ? c * n + i : 3 * i + c); });
        g.note = fmt::format("its RGB colour ({}) is shown as its luminance 0.299 R + 0.587 G + 0.114 B",
                             planes ? "by plane" : "interleaved");
        return g;
    }
    if (photometric == "YBR_FULL" || photometric == "YBR_FULL_422") {
        if (samples != 3) return fail("{} with {} samples per pixel is not supported", photometric, samples);
        const bool half = photometric == "YBR_FULL_422";
        if (half && (planes || d.cols % 2 != 0))
            return fail("YBR_FULL_422 {} is not supported", planes ? "by plane" : "of an odd number of columns");
        QRV_CHECK(needs(half ? 2 * n : 3 * n));
        // Y Y Cb Cr for each pair of pixels, or Y Cb Cr for each pixel (interleaved or by plane).
        fill(g.own, n, bits, [&](std::size_t i) {
            const std::size_t at = half ? (i / 2) * 4 + i % 2 : planes ? i : 3 * i;
            return stored_at(unsigned_samples, at);
        });
        g.d = made(d, g.own, bits);
        g.note = fmt::format("its {} colour is shown as its Y (luminance)", photometric);
        return g;
    }
    if (photometric == "PALETTE COLOR") {
        if (samples != 1) return fail("PALETTE COLOR with {} samples per pixel is not supported", samples);
        if (ds.tagExists(DCM_SegmentedRedPaletteColorLookupTableData, OFFalse))
            return fail("a segmented colour palette is not supported");
        QRV_CHECK(needs(n));
        QRV_TRY(const Lut red, lut_of(ds, DCM_RedPaletteColorLookupTableDescriptor, DCM_RedPaletteColorLookupTableData,
                                      d.is_signed, "red palette"));
        QRV_TRY(const Lut green, lut_of(ds, DCM_GreenPaletteColorLookupTableDescriptor,
                                        DCM_GreenPaletteColorLookupTableData, d.is_signed, "green palette"));
        QRV_TRY(const Lut blue, lut_of(ds, DCM_BluePaletteColorLookupTableDescriptor,
                                       DCM_BluePaletteColorLookupTableData, d.is_signed, "blue palette"));
        if (red.bits != green.bits || red.bits != blue.bits)
            return fail("its palettes have {}, {} and {} bits per entry", red.bits, green.bits, blue.bits);
        const int out_bits = red.bits > 8 ? 16 : 8;
        fill(g.own, n, out_bits, [&](std::size_t i) {
            const std::int64_t v = stored_at(d, i);
            return std::nearbyint(luminance(red(v), green(v), blue(v)));
        });
        g.d = made(d, g.own, out_bits);
        g.d.bits_stored = red.bits;
        g.d.high_bit = red.bits - 1;
        g.note = fmt::format(
            "its palette colour ({} entries of {} bits) is shown as its luminance 0.299 R + 0.587 G + "
            "0.114 B",
            red.data.size(), red.bits);
        return g;
    }
    return fail("Photometric Interpretation {} is not supported", photometric);
}

}  // namespace qrv::pixels
