// MetaImage (.mha) files for handing volumes to the peer programs the benchmarks time: an
// uncompressed little-endian header and the raw voxels in one file.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace qrv::bench {

// Element type names of the format for the voxel types the benchmarks write.
template <class T>
constexpr const char* mha_type();
template <>
constexpr const char* mha_type<unsigned char>() {
    return "MET_UCHAR";
}
template <>
constexpr const char* mha_type<short>() {
    return "MET_SHORT";
}
template <>
constexpr const char* mha_type<float>() {
    return "MET_FLOAT";
}

// Writes `voxels` (x fastest) with the grid's size, spacing (mm) and origin, axes along x, y, z.
template <class T>
void write_mha(const std::filesystem::path& p, const T* voxels, std::array<std::size_t, 3> dims,
               std::array<double, 3> spacing, std::array<double, 3> origin = {0, 0, 0}) {
    std::ofstream o(p, std::ios::binary);
    o << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
      << "CompressedData = False\nTransformMatrix = 1 0 0 0 1 0 0 0 1\n"
      << fmt::format("Offset = {} {} {}\n", origin[0], origin[1], origin[2]) << "CenterOfRotation = 0 0 0\n"
      << fmt::format("ElementSpacing = {} {} {}\nDimSize = {} {} {}\n", spacing[0], spacing[1], spacing[2], dims[0],
                     dims[1], dims[2])
      << "ElementType = " << mha_type<T>() << "\nElementDataFile = LOCAL\n";
    o.write(reinterpret_cast<const char*>(voxels),
            static_cast<std::streamsize>(dims[0] * dims[1] * dims[2] * sizeof(T)));
}

// The n voxels of type T of an .mha file written by write_mha or a peer; empty when it is short.
template <class T>
std::vector<T> read_mha(const std::filesystem::path& p, std::size_t n) {
    std::ifstream in(p, std::ios::binary);
    std::string line;
    while (std::getline(in, line) && line.rfind("ElementDataFile", 0) != 0) {
    }
    std::vector<T> v(n);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
    if (!in) v.clear();
    return v;
}

}  // namespace qrv::bench
