// Fuzz target: deflated data sets. The first byte chooses what the rest is: a deflate stream
// inflated within the reader's bounds and walked as a data set, or the bytes of a data set that
// are deflated here and written as a deflated Part-10 file, which is then opened whole and as a
// header read (the bounded inflation, the walk after it, then the toolkit's reader).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "dicom/dicomfile.hpp"

namespace {

using namespace qrv;

void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

// A Part-10 file with the deflated transfer syntax around `packed`.
std::string part10(const std::string& packed) {
    std::string meta;
    const std::string uid("1.2.840.10008.1.2.1.99");
    put16(meta, 0x0002), put16(meta, 0x0010), meta += "UI", put16(meta, static_cast<std::uint16_t>(uid.size()));
    meta += uid;
    std::string out(128, '\0');
    out += "DICM";
    put16(out, 0x0002), put16(out, 0x0000), out += "UL", put16(out, 4),
        put32(out, static_cast<std::uint32_t>(meta.size()));
    return out + meta + packed;
}

std::string deflate_raw(const std::uint8_t* data, std::size_t size) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, static_cast<uLong>(size)), '\0');
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    ++data, --size;
    if ((mode & 1) == 0) {
        auto inflated = dicomfile::inflate_data_set(std::span<const std::uint8_t>(data, size));
        if (!inflated) return 0;
        if (inflated->size() > dicomfile::kMaxInflated) __builtin_trap();  // past the ceiling
        (void)dicomfile::judge_limits(dicomfile::walk_structure(*inflated, false, false, dicomfile::kMaxNesting));
        return 0;
    }
    const std::string file = part10(deflate_raw(data, size));
    const int fd = ::memfd_create("deflated", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size())) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        (void)dicomfile::open(path);
        (void)dicomfile::open(path, DCM_PixelData);
    }
    ::close(fd);
    return 0;
}
