// Colour reduction of a recorded frame: the exact palette of a frame of at most 256 colours, and
// otherwise the NeuQuant self-organising network (a one-dimensional Kohonen map of 256 neurons
// trained on the pixels in a prime-stepped order) with every pixel sampled, its palette sorted by
// green and searched from the green index outwards.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "render/picture.hpp"

namespace qrv::picture {

namespace {

constexpr int kNet = 256;
constexpr int kPrimes[4] = {499, 491, 487, 503};
// While learning, colours carry four fraction bits, so a channel value of 255 is held as 4080;
// finish() rounds them off again.
constexpr int kNetBiasShift = 4;
constexpr int kCycles = 100;
constexpr int kIntBiasShift = 16;
constexpr int kIntBias = 1 << kIntBiasShift;
constexpr int kGammaShift = 10;
constexpr int kBetaShift = 10;
constexpr int kBeta = kIntBias >> kBetaShift;
// With both shifts at 10 this equals kIntBias, 65536, which contest() sees as 65536 >> 12 = 16
// distance units, one 8-bit step of one channel.
constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
constexpr int kInitRad = kNet >> 3;
constexpr int kRadiusBiasShift = 6;
constexpr int kRadiusBias = 1 << kRadiusBiasShift;
// The radius also carries fraction bits: 32 neurons are stored as 2048, so that it can shrink by a
// thirtieth at a time.
constexpr int kInitRadius = kInitRad * kRadiusBias;
constexpr int kRadiusDec = 30;
constexpr int kAlphaBiasShift = 10;
constexpr int kInitAlpha = 1 << kAlphaBiasShift;
constexpr int kRadBiasShift = 8;
constexpr int kRadBias = 1 << kRadBiasShift;
constexpr int kAlphaRadBShift = kAlphaBiasShift + kRadBiasShift;
// The full weight in radpower_, 1024 * 256 = 262144, which moves a neighbour the whole way to the
// colour.
constexpr int kAlphaRadBias = 1 << kAlphaRadBShift;

// The calls must come in the order learn(), finish(), search(): finish() fills net_ and index_
// from the planes that learn() trained, and search() reads nothing else. All arithmetic is on
// integers and the pixel order is fixed, so equal pixels give an equal palette.
class Net {
public:
    Net() {
        for (int i = 0; i < kNet; ++i) {
            // The neurons start as a grey ramp, v = 16 * i, so neuron 255 starts at 4080, which is
            // white at this scale.
            const int v = (i << (kNetBiasShift + 8)) / kNet;
            col_[0][i] = col_[1][i] = col_[2][i] = v;
            freq_[i] = kIntBias / kNet;
            bias_[i] = 0;
        }
    }

    // Needs at least one pixel, because the step is taken modulo `pixels`; neuquant() returns
    // early for none.
    void learn(const std::uint8_t* rgb, std::size_t pixels) {
        const int alphadec = 30;  // sampling factor 1
        const std::size_t samples = pixels;
        // Alpha and radius shrink after every `delta` pixels, about a hundred times in a run:
        // 307200 pixels give a delta of 3072. Below 100 pixels the quotient is 0 and the modulo
        // further down would divide by zero, hence the minimum of 1.
        std::size_t delta = samples / kCycles;
        if (delta == 0) delta = 1;
        int alpha = kInitAlpha;
        int radius = kInitRadius;
        int rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        set_radpower(rad, alpha);
        // A prime step that does not divide the pixel count shares no factor with it, so the walk
        // reaches every pixel once before it repeats. The last prime is the fallback when the
        // first three all divide the count.
        std::size_t step = static_cast<std::size_t>(kPrimes[3]);
        for (int k = 0; k < 3; ++k) {
            if (pixels % static_cast<std::size_t>(kPrimes[k]) != 0) {
                step = static_cast<std::size_t>(kPrimes[k]);
                break;
            }
        }
        // Reduced below `pixels`, the step lets a single subtraction bring the position back into
        // range. With one pixel the remainder is 0 and becomes 1, which wraps straight back to
        // pixel 0.
        step %= pixels;
        if (step == 0) step = 1;
        std::size_t pos = 0;
        for (std::size_t i = 0; i < samples;) {
            const std::uint8_t* p = rgb + 3 * pos;
            const int r = p[0] << kNetBiasShift;
            const int g = p[1] << kNetBiasShift;
            const int b = p[2] << kNetBiasShift;
            const int j = contest(r, g, b);
            alter_single(alpha, j, r, g, b);
            if (rad) alter_neighbours(rad, j, r, g, b);
            pos += step;
            if (pos >= pixels) pos -= pixels;
            ++i;
            if (i % delta == 0) {
                alpha -= alpha / alphadec;
                radius -= radius / kRadiusDec;
                rad = radius >> kRadiusBiasShift;
                // A radius of 1 would touch no neighbour, since alter_neighbours() stops short of
                // i ± rad, so it is treated as 0 and the call is skipped.
                if (rad <= 1) rad = 0;
                set_radpower(rad, alpha);
            }
        }
    }

    // Rounds the neurons to colours, remembers their order and sorts them by green for the search.
    void finish(std::vector<std::array<std::uint8_t, 3>>& palette) {
        // The palette keeps the neurons in training order. Only net_ is sorted afterwards, and its
        // fourth element leads back to the palette entry.
        palette.assign(kNet, {});
        for (int i = 0; i < kNet; ++i) net_[i] = {col_[0][i], col_[1][i], col_[2][i], 0};
        for (int i = 0; i < kNet; ++i) {
            for (int c = 0; c < 3; ++c) {
                // Adding 8 before the shift rounds to the nearest: 1607 becomes 1615 >> 4 = 100,
                // and 1608 becomes 101.
                const int v = (net_[i][c] + (1 << (kNetBiasShift - 1))) >> kNetBiasShift;
                net_[i][c] = std::clamp(v, 0, 255);
                palette[i][c] = static_cast<std::uint8_t>(net_[i][c]);
            }
            net_[i][3] = i;
        }
        int previous = 0;
        int start = 0;
        // A selection sort by green that fills index_ on the way. A green value that occurs points
        // to the middle of its run, and the absent values below the next one point to the start of
        // that next run. With green 10 at positions 4 to 7 and green 13 from 8, index_[10] is (4 +
        // 8) >> 1 = 6, and index_[11] and index_[12] are 8.
        for (int i = 0; i < kNet; ++i) {
            int small = i;
            int small_val = net_[i][1];
            for (int j = i + 1; j < kNet; ++j) {
                if (net_[j][1] < small_val) {
                    small = j;
                    small_val = net_[j][1];
                }
            }
            if (small != i) std::swap(net_[i], net_[small]);
            if (small_val != previous) {
                index_[previous] = (start + i) >> 1;
                for (int j = previous + 1; j < small_val; ++j) index_[j] = i;
                previous = small_val;
                start = i;
            }
        }
        // The last run has no successor to close it, so it is closed here, and greens above it
        // start at the last neuron.
        index_[previous] = (start + kNet - 1) >> 1;
        for (int j = previous + 1; j < 256; ++j) index_[j] = kNet - 1;
    }

    // The palette entry nearest to (r, g, b) in the sum of absolute differences.
    int search(int r, int g, int b) const {
        // Larger than the greatest possible distance, 3 * 255 = 765, so some neuron is always
        // accepted.
        int best_d = 1000;
        int best = 0;
        int i = index_[g];
        int j = i - 1;
        // One cursor walks up and the other down from the starting position. As net_ is sorted by
        // green, a green difference that already reaches the best distance rules out everything
        // further that way, and the cursor is put past its end. On equal distances the entry found
        // first stays.
        while (i < kNet || j >= 0) {
            if (i < kNet) {
                const auto& p = net_[i];
                int d = p[1] - g;
                if (d >= best_d) {
                    i = kNet;
                } else {
                    ++i;
                    d = std::abs(d) + std::abs(p[0] - r);
                    if (d < best_d) {
                        d += std::abs(p[2] - b);
                        if (d < best_d) {
                            best_d = d;
                            best = p[3];
                        }
                    }
                }
            }
            if (j >= 0) {
                const auto& p = net_[j];
                int d = g - p[1];
                if (d >= best_d) {
                    j = -1;
                } else {
                    --j;
                    d = std::abs(d) + std::abs(p[0] - r);
                    if (d < best_d) {
                        d += std::abs(p[2] - b);
                        if (d < best_d) {
                            best_d = d;
                            best = p[3];
                        }
                    }
                }
            }
        }
        return best;
    }

private:
    void set_radpower(int rad, int alpha) {
        // The pull falls off with the square of the distance. For rad 32 and alpha 1024, neighbour
        // 16 gets 1024 * (768 * 256 / 1024) = 196608, three quarters of kAlphaRadBias. With rad 0
        // the loop does not run, so nothing is divided by zero.
        for (int i = 0; i < rad; ++i) radpower_[i] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
    }

    // The neuron nearest to (r, g, b) after the bias for frequent winners; the distances and the
    // frequency updates run over the colour planes so that they vectorise.
    int contest(int r, int g, int b) {
        alignas(64) std::array<int, kNet> dist;
        alignas(64) std::array<int, kNet> bias_dist;
        for (int i = 0; i < kNet; ++i) {
            const int d = std::abs(col_[0][i] - r) + std::abs(col_[1][i] - g) + std::abs(col_[2][i] - b);
            dist[i] = d;
            // A neuron that seldom wins has a positive bias and seems nearer than it is; a
            // frequent winner has a negative one and seems farther.
            bias_dist[i] = d - (bias_[i] >> (kIntBiasShift - kNetBiasShift));
        }
        // The first index of each minimum: the minima by a reduction, then a scan for them.
        int min_d = dist[0];
        int min_bias_d = bias_dist[0];
        for (int i = 1; i < kNet; ++i) {
            min_d = std::min(min_d, dist[i]);
            min_bias_d = std::min(min_bias_d, bias_dist[i]);
        }
        int best_pos = 0;
        while (dist[best_pos] != min_d) ++best_pos;
        int best_bias_pos = 0;
        while (bias_dist[best_bias_pos] != min_bias_d) ++best_bias_pos;
        // Every frequency decays and the loss, times 1024, is added to the bias; the win below
        // does the reverse. So bias_[i] + 1024 * freq_[i] stays at its initial 262144, which keeps
        // the bias bounded.
        for (int i = 0; i < kNet; ++i) {
            const int beta_freq = freq_[i] >> kBetaShift;
            freq_[i] -= beta_freq;
            bias_[i] += beta_freq << kGammaShift;
        }
        // The win is credited to the truly nearest neuron, while the one returned for training is
        // the nearest after bias. The two may differ.
        freq_[best_pos] += kBeta;
        bias_[best_pos] -= kBetaGamma;
        return best_bias_pos;
    }

    // Moves the neuron by alpha / 1024 of its distance to the colour. At the initial alpha it
    // lands on the colour; the division truncates towards zero, so it never overshoots.
    void alter_single(int alpha, int i, int r, int g, int b) {
        col_[0][i] -= (alpha * (col_[0][i] - r)) / kInitAlpha;
        col_[1][i] -= (alpha * (col_[1][i] - g)) / kInitAlpha;
        col_[2][i] -= (alpha * (col_[2][i] - b)) / kInitAlpha;
    }

    void alter_neighbours(int rad, int i, int r, int g, int b) {
        // Both bounds are exclusive, so -1 and kNet keep the cursors inside the network, and the
        // largest q is rad - 1, the last entry that set_radpower() filled.
        const int lo = std::max(i - rad, -1);
        const int hi = std::min(i + rad, kNet);
        int j = i + 1;
        int k = i - 1;
        int q = 0;
        while (j < hi || k > lo) {
            const long long a = radpower_[++q];
            if (j < hi) {
                col_[0][j] -= static_cast<int>((a * (col_[0][j] - r)) / kAlphaRadBias);
                col_[1][j] -= static_cast<int>((a * (col_[1][j] - g)) / kAlphaRadBias);
                col_[2][j] -= static_cast<int>((a * (col_[2][j] - b)) / kAlphaRadBias);
                ++j;
            }
            if (k > lo) {
                col_[0][k] -= static_cast<int>((a * (col_[0][k] - r)) / kAlphaRadBias);
                col_[1][k] -= static_cast<int>((a * (col_[1][k] - g)) / kAlphaRadBias);
                col_[2][k] -= static_cast<int>((a * (col_[2][k] - b)) / kAlphaRadBias);
                --k;
            }
        }
    }

    std::array<std::array<int, kNet>, 3> col_{};  // the neurons' red, green and blue while learning
    std::array<std::array<int, 4>, kNet> net_{};   // colour and original index, sorted by green
    std::array<int, kNet> freq_{};
    std::array<int, kNet> bias_{};
    std::array<int, kInitRad> radpower_{};
    std::array<int, 256> index_{};
};

// The distinct colours of a frame while there are at most `most`: an open-addressed set of
// 1024 slots of 24-bit colours (bit 24 marks a used slot).
class SmallColourSet {
public:
    // `most` must stay well below the 1024 slots: a probe in add() ends only at the same colour or
    // at an empty slot.
    explicit SmallColourSet(std::size_t most) : most_(most) { slots_.fill(0); }
    // False once more than `most` colours were seen.
    bool add(std::uint32_t c) {
        // The top 10 bits of the 32-bit product give a slot from 0 to 1023.
        std::uint32_t h = (c * 2654435761u) >> 22;
        for (;;) {
            const std::uint32_t s = slots_[h];
            if (s == (c | kUsed)) return true;
            if (s == 0) break;
            h = (h + 1) & 1023u;
        }
        // Checked only for a new colour, so repeats of known colours still succeed when the set is
        // full.
        if (colours_.size() == most_) return false;
        slots_[h] = c | kUsed;
        colours_.push_back(c);
        return true;
    }
    const std::vector<std::uint32_t>& colours() const { return colours_; }

private:
    static constexpr std::uint32_t kUsed = 1u << 24;
    std::size_t most_;
    std::array<std::uint32_t, 1024> slots_{};
    std::vector<std::uint32_t> colours_;
};

}  // namespace

Indexed neuquant(std::span<const std::uint8_t> rgb, std::size_t pixels) {
    Indexed out;
    if (pixels == 0 || rgb.size() < pixels * 3) return out;
    Net net;
    net.learn(rgb.data(), pixels);
    net.finish(out.palette);
    out.index.resize(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = rgb.data() + 3 * i;
        out.index[i] = static_cast<std::uint8_t>(net.search(p[0], p[1], p[2]));
    }
    return out;
}

Indexed quantise(std::span<const std::uint8_t> rgba, std::size_t pixels) {
    Indexed out;
    if (rgba.size() < pixels * 4) return out;
    bool any_clear = false;
    for (std::size_t i = 0; i < pixels && !any_clear; ++i) any_clear = rgba[4 * i + 3] == 0;
    // One palette entry is held back for the transparent pixels.
    const std::size_t most = any_clear ? 255 : 256;
    SmallColourSet set(most);
    bool exact = true;
    for (std::size_t i = 0; i < pixels && exact; ++i) {
        const std::uint8_t* p = rgba.data() + 4 * i;
        if (p[3] == 0) continue;
        exact = set.add(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
    if (exact) {
        std::vector<std::uint32_t> colours = set.colours();
        // Sorted colours make the palette independent of the pixel order and let the binary search
        // below yield the palette index directly.
        std::sort(colours.begin(), colours.end());
        for (std::uint32_t c : colours)
            out.palette.push_back({std::uint8_t(c >> 16), std::uint8_t(c >> 8), std::uint8_t(c)});
        if (any_clear) {
            // The transparent entry goes behind the colours so their positions stay valid: three
            // colours give index 3. At most 255 colours precede it, so the index fits a byte.
            // Opaque black keeps an entry of its own.
            out.transparent = static_cast<std::uint8_t>(out.palette.size());
            out.palette.push_back({0, 0, 0});
        }
        out.index.resize(pixels);
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t* p = rgba.data() + 4 * i;
            if (p[3] == 0) {
                out.index[i] = *out.transparent;
                continue;
            }
            const std::uint32_t c = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
            out.index[i] =
                static_cast<std::uint8_t>(std::lower_bound(colours.begin(), colours.end(), c) - colours.begin());
        }
        return out;
    }
    // NeuQuant learns from the opaque pixels; with transparent ones present its last neuron gives
    // way to the transparent entry.
    std::vector<std::uint8_t> rgb;
    rgb.reserve(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = rgba.data() + 4 * i;
        if (p[3] == 0) continue;
        rgb.insert(rgb.end(), p, p + 3);
    }
    // Not zero here, since more than 255 distinct opaque colours were met, so the palette that
    // comes back has all 256 entries.
    const std::size_t opaque = rgb.size() / 3;
    Indexed nq = neuquant(rgb, opaque);
    out.palette = std::move(nq.palette);
    out.index.resize(pixels);
    if (any_clear) {
        out.transparent = 255;
        out.palette[255] = {0, 0, 0};
    }
    // nq.index holds opaque pixels only, so k advances only on those.
    std::size_t k = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        if (rgba[4 * i + 3] == 0) {
            out.index[i] = 255;
            continue;
        }
        std::uint8_t v = nq.index[k++];
        // Pixels that chose neuron 255 take entry 254 without a new search, or they would turn
        // transparent.
        if (any_clear && v == 255) v = 254;
        out.index[i] = v;
    }
    return out;
}

}  // namespace qrv::picture
