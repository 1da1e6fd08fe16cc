// The two header readers (the fast one and the toolkit's) against values written through the
// toolkit: decimal strings with their signs, binary numbers in the file's byte order, and the
// pixel module's High Bit repaired alike where it does not fit Bits Allocated.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrfd.h>
#include <dcmtk/dcmdata/dcvrfl.h>
#include <dcmtk/dcmdata/dcvrul.h>
#include <fmt/format.h>

#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "dicom/pixels.hpp"
#include "support/dicom_testing.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;

// A CT header of 2 × 3 pixels holding the values the readers are asked for; `high_bit` as given.
void write_header(const fs::path& path, E_TransferSyntax xfer, Uint16 high_bit) {
    dcmtk_setup::ensure();
    DcmFileFormat file;
    DcmDataset& ds = *file.getDataset();
    ASSERT_TRUE(ds.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage).good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.8.498.5501").good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_Modality, "CT").good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.8.498.5502").good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_TriggerTime, "-250.5").good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_AcquisitionNumber, "-7").good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_ImagePositionPatient, "-12.5\\-3\\-0.25").good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_PixelSpacing, "0.5\\0.75").good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_RescaleIntercept, "-1024.5").good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_RescaleSlope, "1").good());
    ASSERT_TRUE(ds.putAndInsertUint16(DCM_Rows, 2).good());
    ASSERT_TRUE(ds.putAndInsertUint16(DCM_Columns, 0x0103).good());
    ASSERT_TRUE(ds.putAndInsertUint16(DCM_BitsAllocated, 16).good());
    ASSERT_TRUE(ds.putAndInsertUint16(DCM_BitsStored, 12).good());
    ASSERT_TRUE(ds.putAndInsertUint16(DCM_HighBit, high_bit).good());
    ASSERT_TRUE(ds.putAndInsertUint16(DCM_PixelRepresentation, 0).good());
    ASSERT_TRUE(ds.putAndInsertUint32(DCM_TemporalPositionIndex, 0x00011170).good());
    ASSERT_TRUE(ds.putAndInsertFloat64(DCM_DiffusionBValue, 1000.5).good());
    ASSERT_TRUE(ds.putAndInsertFloat32(DCM_NominalPercentageOfCardiacPhase, 37.5f).good());
    std::vector<Uint16> pixels(2 * 0x0103, 7);
    ASSERT_TRUE(
        ds.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size())).good());
    ASSERT_TRUE(file.saveFile(path.c_str(), xfer).good());
}

// Every value through both readers, in little- and big-endian files; the fast reader must take
// each file, so that it is the one tested.
TEST(HeaderReaders, SignedDecimalsAndBinaryNumbersAlike) {
    struct Want {
        DcmTagKey tag;
        double value;
    };
    const Want numbers[] = {
        {DCM_TriggerTime, -250.5},
        {DCM_AcquisitionNumber, -7},
        {DCM_RescaleIntercept, -1024.5},
        {DCM_Columns, 259},
        {DCM_TemporalPositionIndex, 70000},
        {DCM_DiffusionBValue, 1000.5},
        {DCM_NominalPercentageOfCardiacPhase, 37.5},
    };
    qrv::testing::TempDir dir;
    for (const E_TransferSyntax xfer : {EXS_LittleEndianExplicit, EXS_BigEndianExplicit}) {
        SCOPED_TRACE(xfer == EXS_LittleEndianExplicit ? "little-endian" : "big-endian");
        const fs::path path = dir / "header.dcm";
        write_header(path, xfer, 11);
        const auto parsed = dicomfile::read_fast(path, dicomfile::Extent::Header, 0);
        ASSERT_TRUE(parsed);
        ASSERT_TRUE(elements::usable(*parsed));
        const elements::FastItem fast{&*parsed, &parsed->elements};
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile(path.c_str()).good());
        const elements::ToolkitItem toolkit{file.getDataset()};
        for (const Want& w : numbers) {
            SCOPED_TRACE(fmt::format("({:04X},{:04X})", w.tag.getGroup(), w.tag.getElement()));
            EXPECT_EQ(fast.f64(w.tag), std::optional<double>(w.value));
            EXPECT_EQ(toolkit.f64(w.tag), std::optional<double>(w.value));
        }
        const std::vector<double> position{-12.5, -3, -0.25};
        EXPECT_EQ(fast.f64s(DCM_ImagePositionPatient), position);
        EXPECT_EQ(toolkit.f64s(DCM_ImagePositionPatient), position);
        EXPECT_EQ(fast.i32(DCM_AcquisitionNumber), -7);
        EXPECT_EQ(toolkit.i32(DCM_AcquisitionNumber), -7);
        EXPECT_EQ(fast.i32(DCM_TemporalPositionIndex), 70000);
        EXPECT_EQ(toolkit.i32(DCM_TemporalPositionIndex), 70000);
    }
}

// A High Bit from Bits Stored - 1 to below Bits Allocated is kept; one below that, at Bits
// Allocated or beyond is taken as Bits Stored - 1, by both readers.
TEST(HeaderReaders, HighBitThatDoesNotFitIsRepaired) {
    const struct {
        Uint16 stored;
        int read;
    } cases[] = {{11, 11}, {13, 13}, {15, 15}, {10, 11}, {16, 11}, {17, 11}, {40, 11}};
    qrv::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const fs::path path = dir / fmt::format("high_bit_{}.dcm", c.stored);
        write_header(path, EXS_LittleEndianExplicit, c.stored);
        const auto parsed = dicomfile::read_fast(path, dicomfile::Extent::Header, 0);
        ASSERT_TRUE(parsed);
        const auto fast = pixels::pixel_module(elements::FastItem{&*parsed, &parsed->elements});
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile(path.c_str()).good());
        const auto toolkit = pixels::pixel_module(elements::ToolkitItem{file.getDataset()});
        ASSERT_TRUE(fast);
        ASSERT_TRUE(toolkit);
        EXPECT_EQ(fast->high_bit, c.read);
        EXPECT_EQ(toolkit->high_bit, c.read);
        EXPECT_EQ(fast->bits_stored, 12);
    }
}

}  // namespace
}  // namespace qrv
