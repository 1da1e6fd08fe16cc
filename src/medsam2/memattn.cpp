/*
 * Fills one rotary table, cosines or sines, from the same angles, so the two tables Rope::make
 * requests for a width match entry by entry.
 */
#include "medsam2/memattn.hpp"

namespace qrv::medsam2::memattn {

std::vector<float> rope_table(std::size_t width, bool sine) {
    const std::size_t pairs = width / 2, quarter = width / 4, n = grid * grid;
    std::vector<double> freq(quarter);
    for (std::size_t j = 0; j < quarter; ++j)
        freq[j] = 1.0 / std::pow(10000.0, static_cast<double>(4 * j) / static_cast<double>(width));
    std::vector<float> out(n * pairs);
    for (std::size_t p = 0; p < n; ++p) {
        const double x = static_cast<double>(p % grid), y = static_cast<double>(p / grid);
        for (std::size_t j = 0; j < pairs; ++j) {
            // At width 256, p = 70 is column 6, row 2: entry 0 takes angle 6 and entry 64 angle 2.
            const double a = j < quarter ? x * freq[j] : y * freq[j - quarter];
            out[p * pairs + j] = static_cast<float>(sine ? std::sin(a) : std::cos(a));
        }
    }
    return out;
}

}  // namespace qrv::medsam2::memattn
