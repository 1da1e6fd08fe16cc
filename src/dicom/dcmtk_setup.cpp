#include "dicom/dcmtk_setup.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include "dicom/dcmtk_setup_table.hpp"

namespace qrv::dcmtk_setup {

namespace {

// The toolkit's dictionary from the table made at build time out of the installed dictionary
// files, instead of the files parsed at every start. A dictionary the user names in DCMDICTPATH
// is the toolkit's to load, as before.
void register_dictionary() {
    static constexpr const char* kVariable = "DCMDICTPATH";
    if (std::getenv(kVariable) != nullptr) return;
    // The toolkit makes its dictionary on first use from the files this names: an empty one, for
    // the moment it takes to make it; the variable is removed again at once, so that programs
    // started from here (the toolkit's own tools among them) find their dictionary as before.
    ::setenv(kVariable, "/dev/null", 1);
    DcmDataDictionary& dict = dcmDataDict.wrlock();
    ::unsetenv(kVariable);
    for (std::size_t i = 0; i < table::kEntryCount; ++i) {
        const table::Entry& t = table::kEntries[i];
        // The strings are the table's own, which lives as long as the program.
        auto* e = new DcmDictEntry(t.group, t.element, t.upper_group, t.upper_element, DcmVR(static_cast<DcmEVR>(t.vr)),
                                   t.name, t.vm_min, t.vm_max, t.version, OFFalse, t.private_creator);
        e->setGroupRangeRestriction(static_cast<DcmDictRangeRestriction>(t.group_restriction));
        e->setElementRangeRestriction(static_cast<DcmDictRangeRestriction>(t.element_restriction));
        dict.addEntry(e);
    }
    dcmDataDict.wrunlock();
}

// The JPEG and JPEG-LS decoders, opened here on the first decoding of compressed pixel data instead
// of mapped at every start with the seven libraries behind them (the JPEG libraries of three
// precisions, the image module, CharLS): a program start, `qrv-dev help` included, and every read
// of native pixels no longer pays for mapping and binding them (about a millisecond). The entry
// points are typed from the toolkit's own headers (a signature that drifts does not compile) and
// called with the headers' defaults. A library that cannot be opened leaves its transfer syntaxes
// without a decoder, and a read of such pixels fails with the toolkit's own error, as it would for
// any syntax without one.
void register_jpeg_decoders() {
    if (void* lib = ::dlopen("libdcmjpeg.so.17", RTLD_NOW | RTLD_LOCAL)) {
        using Start = decltype(&DJDecoderRegistration::registerCodecs);
        if (auto start = reinterpret_cast<Start>(
                ::dlsym(lib,
                        "_ZN21DJDecoderRegistration14registerCodecsE35E_DecompressionColorSpaceConversion13E_"
                        "UIDCreation21E_PlanarConfigurationbbb")))
            start(EDC_photometricInterpretation, EUC_default, EPC_default, OFFalse, OFFalse, OFFalse);
    }
    if (void* lib = ::dlopen("libdcmjpls.so.17", RTLD_NOW | RTLD_LOCAL)) {
        using Start = decltype(&DJLSDecoderRegistration::registerCodecs);
        if (auto start = reinterpret_cast<Start>(::dlsym(
                lib, "_ZN23DJLSDecoderRegistration14registerCodecsE15JLS_UIDCreation23JLS_PlanarConfigurationbb")))
            start(EJLSUC_default, EJLSPC_restore, OFFalse, OFFalse);
    }
}

}  // namespace

void ensure() {
    static std::once_flag once;
    std::call_once(once, [] {
        OFLog::configure(OFLogger::OFF_LOG_LEVEL);
        register_dictionary();
        DcmRLEDecoderRegistration::registerCodecs();
    });
}

void ensure_decoders() {
    ensure();
    static std::once_flag once;
    std::call_once(once, register_jpeg_decoders);  // JPEG baseline, extended, lossless; JPEG-LS
}

}  // namespace qrv::dcmtk_setup
