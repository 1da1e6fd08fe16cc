// Test support: small image slices written with the toolkit, and running external checkers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dicom/dcmtk_setup.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv::testing {

namespace fs = std::filesystem;

// One image slice. Optional attributes are left out of the file when empty.
struct SliceSpec {
    // Only the Modality attribute follows this value: write_slice files every slice under the CT
    // image storage class, whatever is set here.
    std::string modality = "CT";
    // Slices written from specs with the same value here form one series, since the study UID is
    // fixed and only the SOP Instance UID differs from file to file.
    std::string series_uid = "1.2.826.0.1.3680043.8.498.77";
    std::string patient_name = "Test^Patient";
    // Left out of the file when the string is empty. The optional fields below differ: only an
    // unset one is left out, and one holding an empty string is still put into the dataset.
    std::string frame_of_reference_uid = "1.2.826.0.1.3680043.8.498.78";
    int rows = 4;
    int cols = 4;
    std::optional<std::string> position = "0\\0\\0";                // Image Position (Patient)
    std::optional<std::string> orientation = "1\\0\\0\\0\\1\\0";    // Image Orientation (Patient)
    std::optional<std::string> pixel_spacing = "0.5\\0.75";          // row spacing, column spacing
    std::optional<std::string> thickness;
    std::optional<std::string> slope;
    std::optional<std::string> intercept;
    std::optional<std::string> window_centre;
    std::optional<std::string> window_width;
    // Number of Frames, written as given; write_slice also reads it as a number to size the
    // default ramp.
    std::optional<std::string> frames;
    std::optional<std::string> acquisition;  // Acquisition Number
    // 8 packs the pixel data as bytes; any other value writes 16-bit words.
    int bits_allocated = 16;
    // High Bit is derived from this as one less, so 12 gives 11. The stored words are not masked
    // to this width.
    int bits_stored = 16;
    // 1 marks the stored words as two's complement, so a word of 65535 reads back as -1; 0 marks
    // them as unsigned.
    int pixel_representation = 1;
    // Stored words (8-bit data keeps the low byte). Empty: a ramp 0, 1, 2, ... of rows × cols.
    std::vector<std::uint16_t> values;
};

inline std::string z_position(double z) { return fmt::format("0\\0\\{}", z); }

// Writes the slice as a Part-10 file in the given transfer syntax.
inline void write_slice(const fs::path& path, const SliceSpec& s, E_TransferSyntax xfer = EXS_LittleEndianExplicit) {
    dcmtk_setup::ensure();
    DcmFileFormat file;
    DcmDataset* ds = file.getDataset();
    char uid[100];
    // The assertion returns from this lambda alone: a failed put marks the test as failed, but the
    // rest of the slice is still built.
    auto put = [&](const DcmTagKey& tag, const std::string& v) {
        ASSERT_TRUE(ds->putAndInsertString(tag, v.c_str()).good());
    };
    put(DCM_SOPClassUID, UID_CTImageStorage);
    // A new UID on each call, so writing the same spec twice gives two distinct instances.
    put(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    put(DCM_Modality, s.modality);
    put(DCM_PatientName, s.patient_name);
    put(DCM_PatientID, "QRV-1");
    put(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.8.498.76");
    put(DCM_SeriesInstanceUID, s.series_uid);
    if (!s.frame_of_reference_uid.empty()) put(DCM_FrameOfReferenceUID, s.frame_of_reference_uid);
    if (s.position) put(DCM_ImagePositionPatient, *s.position);
    if (s.orientation) put(DCM_ImageOrientationPatient, *s.orientation);
    if (s.pixel_spacing) put(DCM_PixelSpacing, *s.pixel_spacing);
    if (s.thickness) put(DCM_SliceThickness, *s.thickness);
    if (s.slope) put(DCM_RescaleSlope, *s.slope);
    if (s.intercept) put(DCM_RescaleIntercept, *s.intercept);
    if (s.window_centre) put(DCM_WindowCenter, *s.window_centre);
    if (s.window_width) put(DCM_WindowWidth, *s.window_width);
    if (s.frames) put(DCM_NumberOfFrames, *s.frames);
    if (s.acquisition) put(DCM_AcquisitionNumber, *s.acquisition);
    put(DCM_PhotometricInterpretation, "MONOCHROME2");
    ASSERT_TRUE(ds->putAndInsertUint16(DCM_SamplesPerPixel, 1).good());
    ASSERT_TRUE(ds->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(s.rows)).good());
    ASSERT_TRUE(ds->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(s.cols)).good());
    ASSERT_TRUE(ds->putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(s.bits_allocated)).good());
    ASSERT_TRUE(ds->putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(s.bits_stored)).good());
    ASSERT_TRUE(ds->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(s.bits_stored - 1)).good());
    ASSERT_TRUE(ds->putAndInsertUint16(DCM_PixelRepresentation, static_cast<Uint16>(s.pixel_representation)).good());
    // Text that is not a positive number counts as one frame: "3" gives 3, while "0" or "abc"
    // gives 1, so the ramp never shrinks to nothing on account of the frames.
    const int frames = s.frames ? std::max(1, std::atoi(s.frames->c_str())) : 1;
    // The ramp's length, 48 words for 4 × 4 pixels in 3 frames. Values given in the spec are not
    // held to it and are written at whatever length they have.
    const std::size_t n = static_cast<std::size_t>(s.rows) * s.cols * frames;
    std::vector<std::uint16_t> v = s.values;
    // The ramp wraps to 0 after 65535, and with 8-bit data after 255, as only the low byte is
    // kept.
    if (v.empty())
        for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint16_t>(i));
    if (s.bits_allocated == 8) {
        // DICOM values have an even length, so an odd count gains one zero byte: 3 × 3 pixels take
        // 10 bytes.
        std::vector<Uint8> bytes(v.size() + (v.size() % 2));
        for (std::size_t i = 0; i < v.size(); ++i) bytes[i] = static_cast<Uint8>(v[i]);
        ASSERT_TRUE(
            ds->putAndInsertUint8Array(DCM_PixelData, bytes.data(), static_cast<unsigned long>(bytes.size())).good());
    } else {
        // The count here is in 16-bit words, not bytes.
        ASSERT_TRUE(ds->putAndInsertUint16Array(DCM_PixelData, v.data(), static_cast<unsigned long>(v.size())).good());
    }
    ASSERT_TRUE(file.saveFile(path.c_str(), xfer).good()) << path;
}

// Runs a shell command; returns its exit status and standard output.
inline std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    // Standard error is not redirected, unlike in run_command, so a checker's messages there stay
    // out of the returned text.
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Reached only once the output has been read to its end, so a command that prints more than
    // the pipe holds is not left blocked while this waits for it.
    int status = ::pclose(p);
    // -1 stands both for a shell ended by a signal and, above, for a pipe that could not be
    // opened.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Builds below `out` the corpus classes no collected set holds, one folder per class, from real
// files (tests/study/corpus_made.py); the script's exit status and output.
inline std::pair<int, std::string> make_corpus(const fs::path& out) {
    // The script takes the folder of real files first and the output folder second; each path is
    // quoted so that spaces in it do not split the argument. A failing status is returned, not
    // asserted, so the caller has to check it.
    return run(fmt::format("/usr/bin/python3 {} {} {}", quoted(fs::path(source_dir()) / "tests/study/corpus_made.py"),
                           quoted(real_data_dir()), quoted(out)));
}

}  // namespace qrv::testing
