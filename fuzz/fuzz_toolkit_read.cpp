// Fuzz target: the toolkit's reading path as the loader takes it, file meta group included. Every
// input is a file: opened whole and up to Pixel Data (the guards before the toolkit, then its
// reader, with a bare data set's encoding found by walking), and scanned as a folder scan reads a
// header the fast reader leaves to the toolkit. A stack overflow in the toolkit's reader, a read
// outside a buffer or an allocation past the limit is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcstack.h>

#include "dicom/dicomfile.hpp"
#include "study/loader.hpp"

namespace {

using namespace qrv;

// Walks every element the toolkit built, as the readers after it do.
void visit(DcmFileFormat& file) {
    DcmDataset* ds = file.getDataset();
    if (ds == nullptr) return;
    DcmStack stack;
    std::size_t n = 0;
    while (ds->nextObject(stack, OFTrue).good() && ++n < 100'000) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("toolkit_read", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (auto whole = dicomfile::open(path)) visit(**whole);
        if (auto header = dicomfile::open(path, DCM_PixelData)) visit(**header);
        (void)loader::detail::scan_header_toolkit(path);
    }
    ::close(fd);
    return 0;
}
