// Helpers of the network-layer tests: pickle streams and checkpoint archives built by hand, and
// the committed checkpoint fixtures.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zip.h>

#include "support/paths.hpp"

namespace qrv::testing {

inline std::filesystem::path nn_data() {
    return std::filesystem::path(qrv::testing::source_dir()) / "tests" / "data" / "nn";
}

// Pickle opcodes for hand-made streams.
namespace pk {
inline std::string le(std::uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}
// Concatenation without `"literal" + std::string&&` (which GCC 12 misreads under -Wrestrict).
inline std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) s.append(p);
    return s;
}
// Any 64-bit integer as LONG1 with eight bytes.
inline std::string i64(std::int64_t v) { return cat({"\x8a\x08", le(static_cast<std::uint64_t>(v), 8)}); }
inline std::string str(const std::string& s) { return cat({"X", le(s.size(), 4), s}); }
inline std::string global(const std::string& module, const std::string& name) {
    return cat({"c", module, "\n", name, "\n"});
}
inline std::string tuple_of(const std::vector<std::int64_t>& v) {
    std::string s = "(";
    for (auto x : v) s += i64(x);
    return s + "t";
}
inline std::string persid(const std::string& cls, const std::string& key, std::int64_t numel) {
    return cat({"(", str("storage"), global("torch", cls), str(key), str("cpu"), i64(numel), "tQ"});
}

struct T {
    std::string name;
    std::string cls = "FloatStorage";
    std::string key = "0";
    std::int64_t numel = 0;
    std::int64_t offset = 0;
    std::vector<std::int64_t> shape, stride;
};
inline std::string rebuild(const T& t) {
    return cat({global("torch._utils", "_rebuild_tensor_v2"), "(", persid(t.cls, t.key, t.numel), i64(t.offset),
                tuple_of(t.shape), tuple_of(t.stride), "\x89", "N", "tR"});
}
// A protocol-2 stream whose root is a dict of the tensors.
inline std::string state_dict(const std::vector<T>& ts) {
    std::string s = "\x80\x02}(";
    for (const T& t : ts) s += cat({str(t.name), rebuild(t)});
    return s + "u.";
}
}  // namespace pk

// Little-endian bytes of floats.
inline std::string f32_bytes(const std::vector<float>& v) {
    std::string s(v.size() * 4, '\0');
    std::memcpy(s.data(), v.data(), s.size());
    return s;
}

// Writes a ZIP archive of (name, bytes) entries, stored uncompressed unless `deflate`.
inline void write_zip(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, std::string>>& entries, bool deflate = false) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open");
    for (const auto& [name, data] : entries) {
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        const zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (i < 0) throw std::runtime_error("zip_file_add");
        zip_set_file_compression(z, static_cast<zip_uint64_t>(i), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

// One entry of an archive, read whole.
inline std::string read_zip_entry(const std::filesystem::path& path, const std::string& name) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) throw std::runtime_error("zip_open");
    zip_stat_t st;
    if (zip_stat(z, name.c_str(), 0, &st) != 0) throw std::runtime_error("zip_stat");
    std::string out(st.size, '\0');
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    if (!f || zip_fread(f, out.data(), out.size()) != static_cast<zip_int64_t>(out.size()))
        throw std::runtime_error("zip_fread");
    zip_fclose(f);
    zip_discard(z);
    return out;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::filesystem::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

// An archive's bytes with the inflated size that the local and central headers of entry `name`
// declare replaced by `size`; the entry's data and checksum stay as they are.
inline std::string claim_entry_size(std::string zip, const std::string& name, std::uint32_t size) {
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) |
                                        (static_cast<unsigned char>(zip[at + 1]) << 8));
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) zip[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    };
    bool found = false;
    for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
        if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, name.size(), name) == 0 &&
            u16(at + 26) == name.size()) {
            put32(at + 22, size);
            found = true;
        } else if (zip.compare(at, 4, "PK\x01\x02") == 0 && zip.compare(at + 46, name.size(), name) == 0 &&
                   u16(at + 28) == name.size()) {
            put32(at + 24, size);
            found = true;
        }
    }
    if (!found) throw std::runtime_error("claim_entry_size: no entry " + name);
    return zip;
}

}  // namespace qrv::testing
