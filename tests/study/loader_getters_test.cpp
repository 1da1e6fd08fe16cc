// Element getters, series records and the PET SUV factor.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrae.h>
#include <dcmtk/dcmdata/dcvrat.h>
#include <dcmtk/dcmdata/dcvrcs.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvrfd.h>
#include <dcmtk/dcmdata/dcvrfl.h>
#include <dcmtk/dcmdata/dcvris.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrlt.h>
#include <dcmtk/dcmdata/dcvrsl.h>
#include <dcmtk/dcmdata/dcvrss.h>
#include <dcmtk/dcmdata/dcvrtm.h>
#include <dcmtk/dcmdata/dcvrul.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "study/loader.hpp"
#include "support/paths.hpp"

namespace qrv::loader {
namespace {

using Nums = std::vector<double>;
// Stands for "the getter found no usable value"; in a table row it becomes an empty optional of
// whatever type the column has.
constexpr std::nullopt_t none = std::nullopt;

// Made-up elements of the private group 0009, one per kind of value: DCMTK has no names for them.
DcmTagKey priv(std::uint16_t e) { return DcmTagKey(0x0009, e); }

// Private tags carry no dictionary VR, so the caller names it twice, as the element class and as
// the VR code, and the two must agree. Once inserted, the element belongs to the dataset; a second
// call with the same tag replaces the first element. A failing ASSERT leaves only this helper, so
// the calling test goes on.
template <class El>
void add_text(DcmItem& ds, std::uint16_t e, DcmEVR vr, const char* value) {
    auto* el = new El(DcmTag(priv(e), vr));
    ASSERT_TRUE(el->putString(value).good());
    ASSERT_TRUE(ds.insert(el, true).good());
}

// What each of the four getters must return for one element. The columns are independent: text may
// be present where no number can be made of it, and a first number may exist where the whole list
// is refused.
struct Row {
    const char* what;
    DcmTagKey tag;
    std::optional<std::string> str;
    std::optional<double> f64;
    std::optional<std::int32_t> i32;
    std::optional<Nums> f64s;
};

// Fills one dataset with an element per case, then runs every table row through all four getters,
// so each conversion is also checked for what it must refuse.
TEST(LoaderGetters, ConvertEveryKindOfValue) {
    dcmtk_setup::ensure();
    DcmDataset ds;
    // The escaped backslash is a single one in the data, DICOM's separator between values, so this
    // element holds three numbers.
    add_text<DcmDecimalString>(ds, 0x1001, EVR_DS, "1\\2\\3");
    // The scalar getters look at the first value alone and give 1, while the list getter returns
    // nothing at all because its middle value is no number.
    add_text<DcmDecimalString>(ds, 0x1002, EVR_DS, "1\\x\\3");
    add_text<DcmIntegerString>(ds, 0x1003, EVR_IS, "12 ");
    // The integer getter refuses a fraction instead of cutting it to 12; the double getter still
    // gives 12.5.
    add_text<DcmIntegerString>(ds, 0x1004, EVR_IS, "12.5");
    add_text<DcmLongString>(ds, 0x1005, EVR_LO, "    ");
    add_text<DcmCodeString>(ds, 0x1006, EVR_CS, "DERIVED \\SECONDARY\\AXIAL ");
    // Blanks go from the front of the text and from the end of each value, but the one before -.25
    // stays in the string; the number list reads past it and gives -0.25. The integer getter gives
    // nothing for +1.5e2, although its value, 150, is whole.
    add_text<DcmDecimalString>(ds, 0x1007, EVR_DS, " +1.5e2 \\ -.25");
    // Accepted by common string-to-double routines, yet it must not come out as a number; the text
    // itself is still returned.
    add_text<DcmDecimalString>(ds, 0x1008, EVR_DS, "inf");
    // Beyond the largest double, about 1.8e308, so the result is no value rather than infinity.
    add_text<DcmDecimalString>(ds, 0x1009, EVR_DS, "1e400");
    add_text<DcmDate>(ds, 0x100A, EVR_DA, "20240131");
    add_text<DcmTime>(ds, 0x100B, EVR_TM, "123045");
    // In LT a backslash is ordinary text and not a separator, so only the outer blanks are
    // removed.
    add_text<DcmLongText>(ds, 0x100C, EVR_LT, " a\\b  ");
    add_text<DcmDecimalString>(ds, 0x100D, EVR_DS, "");
    // One more than the largest signed 32-bit integer, 2147483647: the integer getter must refuse
    // it instead of wrapping, while a double holds it exactly. The next element is the smallest
    // value that still fits.
    add_text<DcmIntegerString>(ds, 0x100E, EVR_IS, "2147483648");
    add_text<DcmIntegerString>(ds, 0x100F, EVR_IS, "-2147483648");
    add_text<DcmLongString>(ds, 0x1010, EVR_LO, "--5");
    {
        auto* fd = new DcmFloatingPointDouble(DcmTag(priv(0x2001), EVR_FD));
        // Both are exact in binary, so the text and the doubles can be compared without a
        // tolerance.
        const Float64 v[] = {2.5, -0.125};
        fd->putFloat64Array(v, 2);
        ds.insert(fd);
        auto* us = new DcmUnsignedShort(DcmTag(priv(0x2002), EVR_US));
        us->putUint16(512);
        ds.insert(us);
        auto* ul = new DcmUnsignedLong(DcmTag(priv(0x2003), EVR_UL));
        ul->putUint32(4000000000u);
        ds.insert(ul);
        auto* ss = new DcmSignedShort(DcmTag(priv(0x2004), EVR_SS));
        const Sint16 s[] = {-5, 7};
        ss->putSint16Array(s, 2);
        ds.insert(ss);
        auto* fl = new DcmFloatingPointSingle(DcmTag(priv(0x2005), EVR_FL));
        // Widened to double, this float is not the double 0.1, which is why the table expects the
        // cast value for the numbers but the short text 0.1 for the string.
        fl->putFloat32(0.1f);
        ds.insert(fl);
        auto* sl = new DcmSignedLong(DcmTag(priv(0x2006), EVR_SL));
        sl->putSint32(-70000);
        ds.insert(sl);
        auto* at = new DcmAttributeTag(DcmTag(priv(0x2007), EVR_AT));
        at->putTagVal(DCM_PatientID);
        ds.insert(at);
    }
    // An empty sequence gives nothing from the value getters but an empty list from items_of,
    // which sets it apart from an absent element.
    ds.insert(new DcmSequenceOfItems(DcmTag(priv(0x3001), EVR_SQ)));
    // Only inside a sequence item: the getters never look there.
    auto* seq = new DcmSequenceOfItems(DcmTag(priv(0x3002), EVR_SQ));
    auto* item = new DcmItem();
    item->putAndInsertString(DCM_PatientName, "Inner^Name");
    seq->append(item);
    seq->append(new DcmItem());
    // The dataset now owns the sequence and its items. The pointer stays usable for the checks
    // below because the dataset lives to the end of the test.
    ds.insert(seq);

    const std::vector<Row> rows = {
        {"DS list", priv(0x1001), "1\\2\\3", 1.0, 1, Nums{1, 2, 3}},
        {"DS with a non-number", priv(0x1002), "1\\x\\3", 1.0, 1, none},
        {"IS padded", priv(0x1003), "12", 12.0, 12, Nums{12}},
        {"IS with a fraction", priv(0x1004), "12.5", 12.5, none, Nums{12.5}},
        {"blanks only", priv(0x1005), none, none, none, none},
        {"CS values", priv(0x1006), "DERIVED\\SECONDARY\\AXIAL", none, none, none},
        {"signs and exponents", priv(0x1007), "+1.5e2\\ -.25", 150.0, none, Nums{150, -0.25}},
        {"not a decimal number", priv(0x1008), "inf", none, none, none},
        {"out of range", priv(0x1009), "1e400", none, none, none},
        {"date", priv(0x100A), "20240131", none, none, none},
        {"time", priv(0x100B), "123045", none, none, none},
        {"LT keeps its backslash", priv(0x100C), "a\\b", none, none, none},
        {"empty DS", priv(0x100D), none, none, none, none},
        {"IS above 32 bits", priv(0x100E), "2147483648", 2147483648.0, none, Nums{2147483648.0}},
        {"IS at the 32-bit minimum", priv(0x100F), "-2147483648", -2147483648.0,
         std::numeric_limits<std::int32_t>::min(), Nums{-2147483648.0}},
        {"two signs", priv(0x1010), "--5", none, none, none},
        {"FD", priv(0x2001), "2.5\\-0.125", 2.5, none, Nums{2.5, -0.125}},
        {"US", priv(0x2002), "512", 512.0, 512, Nums{512}},
        {"UL above 32 bits signed", priv(0x2003), "4000000000", 4e9, none, Nums{4e9}},
        {"SS", priv(0x2004), "-5\\7", -5.0, -5, Nums{-5, 7}},
        {"FL", priv(0x2005), "0.1", static_cast<double>(0.1f), none, Nums{static_cast<double>(0.1f)}},
        {"SL", priv(0x2006), "-70000", -70000.0, -70000, Nums{-70000}},
        {"AT", priv(0x2007), "(0010,0020)", none, none, none},
        {"empty sequence", priv(0x3001), none, none, none, none},
        {"absent", priv(0x4001), none, none, none, none},
        {"nested only", DCM_PatientName, none, none, none, none},
    };
    // EXPECT rather than ASSERT, so one wrong conversion does not hide the rows after it; the
    // label tells which row failed.
    for (const Row& r : rows) {
        EXPECT_EQ(str_of(ds, r.tag), r.str) << r.what;
        EXPECT_EQ(f64_of(ds, r.tag), r.f64) << r.what;
        EXPECT_EQ(i32_of(ds, r.tag), r.i32) << r.what;
        EXPECT_EQ(f64s_of(ds, r.tag), r.f64s) << r.what;
    }

    // Sequences: borrowed items in order; an empty list for an empty sequence; nothing otherwise.
    auto items = items_of(ds, priv(0x3002));
    ASSERT_TRUE(items);
    // Must stop the test on failure, since the next lines index into the list. The second item has
    // no elements and still counts.
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0], seq->getItem(0));
    EXPECT_EQ(str_of(*(*items)[0], DCM_PatientName), "Inner^Name");
    EXPECT_EQ(items_of(ds, priv(0x3001)), std::vector<DcmItem*>{});
    EXPECT_EQ(items_of(ds, priv(0x1001)), none);
    EXPECT_EQ(items_of(ds, priv(0x4001)), none);
}

// Compressed pixel data is held as fragments, not as one plain value, so each getter must return
// nothing for it. The Rows check shows that the dataset itself was read.
TEST(LoaderGetters, EncapsulatedPixelDataIsNotAValue) {
    auto f = dicomfile::open(std::filesystem::path(qrv::testing::real_data_dir()) /
                             "dicom2nifti-mr-compressed/compressed_rle/IM-0001-0001-0001.dcm");
    ASSERT_TRUE(f);
    // Borrowed from the open file object, so it is valid only while f lives.
    DcmDataset& ds = *(*f)->getDataset();
    EXPECT_EQ(str_of(ds, DCM_PixelData), none);
    EXPECT_EQ(f64_of(ds, DCM_PixelData), none);
    EXPECT_EQ(items_of(ds, DCM_PixelData), none);
    EXPECT_EQ(i32_of(ds, DCM_Rows), 256);
}

// Seconds since midnight, with or without colons: 12:30:45 is 43200 + 1800 + 45 = 45045. Seconds
// are required, so 1230 gives nothing, and hour 25 is simply multiplied out to 90000 + 1800 =
// 91800.
TEST(LoaderSuv, TimeOfDay) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"1230", none},  {"123045", 45045.0},    {"12:30:45.5", 45045.5},
        {"", none},      {"140530.5", 50730.5},  {"14:05:30.5", 50730.5},
        {"000000", 0.0}, {"12:30:45.5.5", none}, {"253000", 91800.0},  // no range check
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(tm_seconds(text), expected) << text;
}

TEST(LoaderSuv, BodyWeightFactor) {
    const double start = *tm_seconds("235000");
    const double series = *tm_seconds("002000");
    // The times are 85800 s and 1200 s, so the difference passed in is -84600; a day of 86400 s is
    // added to make it 1800.
    auto f = suv_bw_factor(70.0, 3.7e8, 6586.2, series - start);  // 1800 s across midnight
    ASSERT_TRUE(f);
    // The weight in grams over the dose left after decay, which halves once per half-life.
    EXPECT_DOUBLE_EQ(*f, 70000.0 / (3.7e8 * std::exp2(-1800.0 / 6586.2)));
    EXPECT_EQ(suv_bw_factor(70.0, 3.7e8, 6586.2, -600.0), none);  // 85800 s: more than 6 hours
    // The six-hour limit is inclusive: 21600 s passes and half a second more does not.
    EXPECT_TRUE(suv_bw_factor(70.0, 3.7e8, 6586.2, 21600.0));
    EXPECT_EQ(suv_bw_factor(70.0, 3.7e8, 6586.2, 21600.5), none);
    EXPECT_DOUBLE_EQ(*suv_bw_factor(80.0, 4e8, 6586.2, 0.0), 80000.0 / 4e8);
    // Each tuple spoils one input. NaN needs its own case because every ordered comparison with it
    // is false, so a test for "zero or less" alone would let it through.
    for (auto [w, d, h] : {std::tuple{0.0, 1e8, 6000.0}, {70.0, -1.0, 6000.0}, {70.0, 1e8, 0.0}, {NAN, 1e8, 6000.0}})
        EXPECT_EQ(suv_bw_factor(w, d, h, 100.0), none);
    EXPECT_EQ(suv_bw_factor(70.0, 1e8, 6000.0, NAN), none);
}

// A PET header with every SUV input; `change` removes or alters one of them.
std::optional<double> pet_factor(const std::function<void(DcmDataset&, DcmItem&)>& change) {
    // Built afresh on each call, so one case's change cannot reach the next.
    DcmDataset ds;
    ds.putAndInsertString(DCM_Modality, "PT");
    ds.putAndInsertString(DCM_Units, "BQML");
    ds.putAndInsertString(DCM_PatientWeight, "70");
    // An hour after the injection at 10:00, while the acquisition is half an hour after it. The
    // two give different factors, so the result shows which time was used.
    ds.putAndInsertString(DCM_SeriesTime, "110000");
    ds.putAndInsertString(DCM_AcquisitionTime, "103000");
    auto* seq = new DcmSequenceOfItems(DCM_RadiopharmaceuticalInformationSequence);
    auto* item = new DcmItem();
    item->putAndInsertString(DCM_RadionuclideTotalDose, "370000000");
    item->putAndInsertString(DCM_RadionuclideHalfLife, "6586.2");
    item->putAndInsertString(DCM_RadiopharmaceuticalStartTime, "100000.00");
    seq->append(item);
    ds.insert(seq);
    // Runs after the sequence is in the dataset, so a change can also remove it whole. That frees
    // the item, so such a change must not touch its second argument afterwards.
    change(ds, *item);
    return suv_factor_of(ds);
}

TEST(LoaderSuv, FactorOfAHeader) {
    // The expected factors come from suv_bw_factor, whose arithmetic BodyWeightFactor checks; here
    // the point is which header values reach it.
    const double at_series = *suv_bw_factor(70, 3.7e8, 6586.2, 3600);
    const double at_acquisition = *suv_bw_factor(70, 3.7e8, 6586.2, 1800);
    EXPECT_EQ(pet_factor([](DcmDataset&, DcmItem&) {}), at_series);
    EXPECT_EQ(pet_factor([](DcmDataset& ds, DcmItem&) { ds.findAndDeleteElement(DCM_SeriesTime); }), at_acquisition);
    // An empty Series Time counts as absent and falls back to the Acquisition Time, just like a
    // deleted one.
    EXPECT_EQ(pet_factor([](DcmDataset& ds, DcmItem&) { ds.putAndInsertString(DCM_SeriesTime, ""); }), at_acquisition);
    // A Series Time that does not convert does not fall back.
    EXPECT_EQ(pet_factor([](DcmDataset& ds, DcmItem&) { ds.putAndInsertString(DCM_SeriesTime, "1100"); }), none);
    EXPECT_EQ(pet_factor([](DcmDataset& ds, DcmItem&) {
                  ds.findAndDeleteElement(DCM_SeriesTime);
                  ds.findAndDeleteElement(DCM_AcquisitionTime);
              }),
              none);
    EXPECT_EQ(pet_factor([](DcmDataset& ds, DcmItem&) { ds.putAndInsertString(DCM_Units, "CNTS"); }), none);
    // Units are matched with regard to case.
    EXPECT_EQ(pet_factor([](DcmDataset& ds, DcmItem&) { ds.putAndInsertString(DCM_Units, "bqml"); }), none);
    EXPECT_EQ(pet_factor([](DcmDataset& ds, DcmItem&) { ds.putAndInsertString(DCM_Modality, "CT"); }), none);
    EXPECT_EQ(pet_factor([](DcmDataset& ds, DcmItem&) { ds.findAndDeleteElement(DCM_PatientWeight); }), none);
    EXPECT_EQ(pet_factor([](DcmDataset&, DcmItem& i) { i.findAndDeleteElement(DCM_RadionuclideHalfLife); }), none);
    EXPECT_EQ(pet_factor([](DcmDataset&, DcmItem& i) { i.putAndInsertString(DCM_RadiopharmaceuticalStartTime, "10"); }),
              none);
    // The sequence is present but has no item to read. The old one is deleted first because insert
    // does not replace an existing element by default.
    EXPECT_EQ(pet_factor([](DcmDataset& ds, DcmItem&) {
                  ds.findAndDeleteElement(DCM_RadiopharmaceuticalInformationSequence);
                  ds.insert(new DcmSequenceOfItems(DCM_RadiopharmaceuticalInformationSequence));
              }),
              none);
}

// Padded values show that the record holds trimmed text, and elements left out show which fields
// stay unset.
TEST(LoaderSeriesInfo, RecordOfOneHeader) {
    DcmDataset ds;
    ds.putAndInsertString(DCM_SeriesInstanceUID, "1.2.3 ");
    ds.putAndInsertString(DCM_Modality, "CT");
    ds.putAndInsertString(DCM_SeriesDescription, " Thorax  ");
    ds.putAndInsertString(DCM_PatientID, "P1");
    ds.putAndInsertString(DCM_PatientName, "Doe^Jane");
    ds.putAndInsertString(DCM_StudyInstanceUID, "1.2");
    ds.putAndInsertString(DCM_StudyDate, "20240101");
    ds.putAndInsertString(DCM_StudyDescription, "Plan CT");
    ds.putAndInsertString(DCM_StudyID, "S7");
    ds.putAndInsertString(DCM_TemporalPositionIdentifier, "3");
    SeriesInfo s = series_info_of(ds, "/data/a.dcm");
    EXPECT_EQ(s.series_instance_uid, "1.2.3");
    EXPECT_EQ(s.modality, "CT");
    EXPECT_EQ(s.description, "Thorax");
    EXPECT_EQ(s.patient_name, "Doe^Jane");
    EXPECT_EQ(s.study_id, "S7");
    // No Series Number was put in, so the field is empty rather than zero.
    EXPECT_EQ(s.series_number, none);
    EXPECT_EQ(s.temporal_position, 3);
    EXPECT_EQ(s.suv_factor, none);
    EXPECT_EQ(s.files, std::vector<std::filesystem::path>{"/data/a.dcm"});
    // The fields are compared by position: name, patient ID, study date, study description, study
    // ID.
    EXPECT_EQ(patient_meta_of(ds), (PatientMeta{"Doe^Jane", "P1", "20240101", "Plan CT", "S7"}));
    // A header without any of these elements gives a default record, not an error.
    EXPECT_EQ(patient_meta_of(*std::make_unique<DcmDataset>()), PatientMeta{});
}

}  // namespace
}  // namespace qrv::loader
