// Fuzz target: the fast header reader and the structure walk run before the toolkit reads a file.
// Every input is parsed as a whole file and as a header scan, each with and without the first
// item of a sequence kept, then every getter is asked for what a folder scan and a slice read ask.
#include <cstddef>
#include <cstdint>
#include <span>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"

namespace {

using namespace qrv;

const DcmTagKey kAsked[] = {
    DCM_SOPClassUID,
    DCM_SOPInstanceUID,
    DCM_Modality,
    DCM_SeriesInstanceUID,
    DCM_StudyInstanceUID,
    DCM_FrameOfReferenceUID,
    DCM_PatientName,
    DCM_PatientID,
    DCM_ImagePositionPatient,
    DCM_ImageOrientationPatient,
    DCM_PixelSpacing,
    DCM_SliceThickness,
    DCM_Rows,
    DCM_Columns,
    DCM_BitsAllocated,
    DCM_BitsStored,
    DCM_HighBit,
    DCM_PixelRepresentation,
    DCM_RescaleSlope,
    DCM_RescaleIntercept,
    DCM_WindowCenter,
    DCM_WindowWidth,
    DCM_NumberOfFrames,
    DCM_InstanceNumber,
    DCM_GridFrameOffsetVector,
    DCM_DoseGridScaling,
    DCM_ReferencedSOPInstanceUID,
};

void ask(const elements::FastItem& item) {
    for (const DcmTagKey& t : kAsked) {
        (void)item.str(t);
        (void)item.f64(t);
        (void)item.i32(t);
        (void)item.f64s(t);
        (void)item.exists(t);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (bool implicit_vr : {false, true})
        for (bool big : {false, true}) (void)dicomfile::walk_structure(bytes, implicit_vr, big, dicomfile::kMaxNesting);
    (void)dicomfile::sniff(bytes);

    const std::uint32_t keep[] = {0, elements::tag_number(DCM_ReferencedFrameOfReferenceSequence),
                                  elements::tag_number(DCM_PerFrameFunctionalGroupsSequence)};
    for (auto extent : {dicomfile::Extent::Header, dicomfile::Extent::Whole})
        for (std::uint32_t first_item_of : keep) {
            dicomfile::Parsed p;
            // Exactly the input, no spare room: a read past the end is caught by the sanitizer.
            p.bytes.assign(data, data + size);
            p.size = size;
            if (dicomfile::parse_fast(p, extent, first_item_of, true) != dicomfile::FastOutcome::Parsed) continue;
            for (const auto& e : p.elements)
                if (e.at > p.size || e.length > p.size - e.at) __builtin_trap();  // an element outside the bytes
            if (!elements::usable(p)) continue;
            const elements::FastItem top{&p, &p.elements};
            ask(top);
            if (auto first = top.first_item(DCM_ReferencedFrameOfReferenceSequence)) ask(*first);
            if (auto first = top.first_item(DCM_PerFrameFunctionalGroupsSequence)) ask(*first);
        }
    return 0;
}
