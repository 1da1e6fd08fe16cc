// Fuzz target: the RT readers (structure set, plan, dose) and the segmentation reader on whole
// files, so that every value they parse (contour points, decimal and integer strings, grid
// offsets, beams, segment frames) comes from the fuzzer. The input is handed over as an in-memory
// file, the way a user's file on disk reaches them.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "dicom/dcmtk_setup.hpp"
#include "masks/dicomseg.hpp"
#include "rt/rtdose.hpp"
#include "rt/rtplan.hpp"
#include "rt/rtstruct.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = [] {
        qrv::dcmtk_setup::ensure();
        return ::memfd_create("fuzz.dcm", 0);
    }();
    if (fd < 0) return 0;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    (void)qrv::rtstruct::load(path);
    (void)qrv::rtplan::load(path);
    (void)qrv::rtdose::load(path);
    (void)qrv::dicomseg::load(path);
    return 0;
}
