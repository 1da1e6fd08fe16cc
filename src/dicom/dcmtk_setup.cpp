#include "dicom/dcmtk_setup.hpp"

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

}  // namespace

void ensure() {
    static std::once_flag once;
    std::call_once(once, [] {
        OFLog::configure(OFLogger::OFF_LOG_LEVEL);
        register_dictionary();
        DJDecoderRegistration::registerCodecs();    // JPEG baseline, extended, lossless
        DJLSDecoderRegistration::registerCodecs();  // JPEG-LS
        DcmRLEDecoderRegistration::registerCodecs();
    });
}

}  // namespace qrv::dcmtk_setup
