// The field's corpora as one table: pydicom's test files and the real sets, every file alone and
// every folder of files as a series, each either read as pydicom and numpy read it (the values
// after the rescale, origin, spacing and orientation, with pydicom run in a child process) or
// not read as a volume, with a sentence that names the reason. The table holds the class of each
// entry that is not an equal image, so a change of class fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/progress.hpp"
#include "base/text.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/dicom_writer_support.hpp"
#include "support/paths.hpp"

namespace qrv::loader {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The path belongs to the system's packaged pydicom, the one /usr/bin/python3 imports when the
// reader script runs. The first test asserts that the folder exists, so a machine without the
// package fails instead of passing with an empty corpus.
const fs::path kPydicom = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

// What a corpus entry gives.
enum class Class {
    // load() gives this class on the strength of the volume's dimensions alone. The equality
    // itself is checked later, when the values are set beside pydicom's.
    Equal,     // a volume equal to pydicom's reading
    NoVolume,  // read, but no image volume (objects, planar images), with a warning saying why
    Refused,   // the load fails, with an error saying why
};

// A default-constructed Expected stands for an entry the table does not list: class Equal with no
// reason to look for. The test relies on that for every name it cannot find.
struct Expected {
    Class cls = Class::Equal;
    std::string reason;  // a part of the warning or error (empty for Equal)
};

// The entries that are not equal images, by their name (the set, then the path within it; a
// folder entry ends in '/'), and what names the reason. Every other entry is an equal image.
const std::map<std::string, Expected>& table() {
    // The map is built once, on the first call, and shared by later calls. Filling it inside a
    // lambda lets the static itself be const.
    static const std::map<std::string, Expected> t = [] {
        std::map<std::string, Expected> m;
        // Each name in a group gets the same class and reason. The assignment through m[n] means
        // that a name put twice keeps its last class and reason without any complaint, so a name
        // should stand in one group only.
        const auto put = [&](std::initializer_list<const char*> names, Class c, const char* reason) {
            for (const char* n : names) m[n] = {c, reason};
        };
        // These load without error but end with an empty volume. A folder and the file inside it
        // are separate entries, as with "mirp-sts003/CT/mask/" and "mirp-sts003/CT/mask/RS.dcm". A
        // set's own root is its name and a slash: "pydicom-rt/" is listed here, while "pydicom/"
        // is not listed and so has to give a volume.
        put(
            {
                "dcmqi-seg/23x38x3/legacy_enhanced_ct_mf.dcm",
                "dcmqi-seg/23x38x3/seg_label.dcm",
                "dcmqi-seg/24x38x3/legacy_enhanced_ct_mf.dcm",
                "dcmqi-seg/24x38x3/seg_label.dcm",
                "dcmqi-seg/24x38x3/seg_labelmap_noppv.dcm",
                "dcmqi-seg/24x38x3/seg_labelmap_ppv5.dcm",
                "dcmqi-seg/ct-3slice/seg_liver.dcm",
                "dcmqi-seg/ct-3slice/seg_partial_overlaps.dcm",
                "dicompyler-core-example/rtplan.dcm",
                "dicompyler-core-example/rtss.dcm",
                "highdicom-seg-dx/dx_image.dcm",
                "highdicom-seg-dx/seg_image_cr_binary.dcm",
                "highdicom-seg-dx/seg_image_ct_binary.dcm",
                "highdicom-seg-dx/seg_image_ct_binary_fractional.dcm",
                "highdicom-seg-dx/seg_image_ct_binary_overlap.dcm",
                "highdicom-seg-dx/seg_image_ct_binary_single_frame.dcm",
                "highdicom-seg-dx/seg_image_ct_true_fractional.dcm",
                "highdicom-seg-dx/source_cr16/",
                "highdicom-seg-dx/source_cr16/CR1_6154.dcm",
                "mirp-lung1/mask_rtstruct/",
                "mirp-lung1/mask_rtstruct/1-1.dcm",
                "mirp-sts003/CT/mask/",
                "mirp-sts003/CT/mask/RS.dcm",
                "mirp-sts003/MR_T1/mask/",
                "mirp-sts003/MR_T1/mask/RS.dcm",
                "mirp-sts003/PET/mask/",
                "mirp-sts003/PET/mask/RS.dcm",
                "pydicom-rt/",
                "pydicom-rt/rtdose.dcm",
                "pydicom-rt/rtdose_1frame.dcm",
                "pydicom-rt/rtdose_expb.dcm",
                "pydicom-rt/rtdose_expb_1frame.dcm",
                "pydicom-rt/rtdose_rle.dcm",
                "pydicom-rt/rtdose_rle_1frame.dcm",
                "pydicom-rt/rtplan.dcm",
                "pydicom-rt/rtstruct.dcm",
                "pydicom/ExplVR_BigEnd.dcm",
                "pydicom/ExplVR_BigEndNoMeta.dcm",
                "pydicom/ExplVR_LitEndNoMeta.dcm",
                "pydicom/GDCMJ2K_TextGBR.dcm",
                "pydicom/JPEG-lossy.dcm",
                "pydicom/JPEG2000-embedded-sequence-delimiter.dcm",
                "pydicom/JPEG2000.dcm",
                "pydicom/JPGExtended.dcm",
                "pydicom/SC_jpeg_no_color_transform.dcm",
                "pydicom/SC_jpeg_no_color_transform_2.dcm",
                "pydicom/SC_rgb_dcmtk_+eb+cr.dcm",
                "pydicom/SC_rgb_dcmtk_+eb+cy+n1.dcm",
                "pydicom/SC_rgb_dcmtk_+eb+cy+n2.dcm",
                "pydicom/SC_rgb_dcmtk_+eb+cy+np.dcm",
                "pydicom/SC_rgb_dcmtk_+eb+cy+s2.dcm",
                "pydicom/SC_rgb_dcmtk_+eb+cy+s4.dcm",
                "pydicom/SC_rgb_gdcm_KY.dcm",
                "pydicom/SC_rgb_jpeg_app14_dcmd.dcm",
                "pydicom/SC_rgb_jpeg_dcmd.dcm",
                "pydicom/SC_rgb_jpeg_dcmtk.dcm",
                "pydicom/SC_rgb_jpeg_gdcm.dcm",
                "pydicom/SC_rgb_jpeg_lossy_gdcm.dcm",
                "pydicom/SC_rgb_rle.dcm",
                "pydicom/SC_rgb_rle_16bit.dcm",
                "pydicom/SC_rgb_rle_16bit_2frame.dcm",
                "pydicom/SC_rgb_rle_2frame.dcm",
                "pydicom/SC_rgb_rle_32bit.dcm",
                "pydicom/SC_rgb_rle_32bit_2frame.dcm",
                "pydicom/SC_rgb_small_odd.dcm",
                "pydicom/SC_rgb_small_odd_jpeg.dcm",
                "pydicom/SC_ybr_full_422_uncompressed.dcm",
                "pydicom/UN_sequence.dcm",
                "pydicom/badVR.dcm",
                "pydicom/dicomdirtests/77654033/CR1/",
                "pydicom/dicomdirtests/77654033/CR1/6154",
                "pydicom/dicomdirtests/77654033/CR2/",
                "pydicom/dicomdirtests/77654033/CR2/6247",
                "pydicom/dicomdirtests/77654033/CR3/",
                "pydicom/dicomdirtests/77654033/CR3/6278",
                "pydicom/dicomdirtests/DICOMDIR",
                "pydicom/dicomdirtests/DICOMDIR-bigEnd",
                "pydicom/dicomdirtests/DICOMDIR-empty.dcm",
                "pydicom/dicomdirtests/DICOMDIR-implicit",
                "pydicom/dicomdirtests/DICOMDIR-nooffset",
                "pydicom/dicomdirtests/DICOMDIR-nopatient",
                "pydicom/dicomdirtests/DICOMDIR-reordered",
                "pydicom/dicomdirtests/TINY_ALPHA/",
                "pydicom/dicomdirtests/TINY_ALPHA/DICOMDIR",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000000",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000001",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000002",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000003",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000004",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000005",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000006",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000007",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000008",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000009",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000A",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000B",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000C",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000D",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000E",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000F",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000G",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000H",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000I",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000J",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000K",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000L",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000M",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000N",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000O",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000P",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000Q",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000R",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000S",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000T",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000U",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000V",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000W",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000X",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000Y",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00000Z",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000010",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000011",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000012",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000013",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000014",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000015",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000016",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000017",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000018",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000019",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00001A",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00001B",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00001C",
                "pydicom/dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM00001D",
                "pydicom/empty_charset_LEI.dcm",
                "pydicom/image_dfl.dcm",
                "pydicom/liver_1frame.dcm",
                "pydicom/liver_expb_1frame.dcm",
                "pydicom/meta_missing_tsyntax.dcm",
                "pydicom/nested_priv_SQ.dcm",
                "pydicom/no_meta_group_length.dcm",
                "pydicom/priv_SQ.dcm",
                "pydicom/reportsi.dcm",
                "pydicom/reportsi_with_empty_number_tags.dcm",
                "pydicom/rtdose.dcm",
                "pydicom/rtdose_1frame.dcm",
                "pydicom/rtdose_expb.dcm",
                "pydicom/rtdose_expb_1frame.dcm",
                "pydicom/rtdose_rle.dcm",
                "pydicom/rtdose_rle_1frame.dcm",
                "pydicom/rtplan.dcm",
                "pydicom/rtstruct.dcm",
                "pydicom/test-SR.dcm",
                "pydicom/waveform_ecg.dcm",
                "rt-utils/mock_data/invalid_reference_rt.dcm",
                "rt-utils/mock_data/non_existent_reference_rt.dcm",
                "rt-utils/mock_data/rt.dcm",
            },
            Class::NoVolume, "No image series with slice positions");
        // The same file name stands in two sets, and each needs its own line because the key
        // starts with the set.
        put(
            {
                "pydicom-rt/rtplan_truncated.dcm",
                "pydicom/rtplan_truncated.dcm",
            },
            Class::Refused, "Invalid stream");
        // The reason includes the transfer syntax UID, so the lossless syntax ending in .90 here
        // and the one ending in .91 in the next group cannot stand in for each other. The folder
        // is listed beside its files because loading it as a series is refused as well.
        put(
            {
                "dicom2nifti-mr-compressed/compressed_j2k/",
                "dicom2nifti-mr-compressed/compressed_j2k/IM-0001-0001-0001.dcm",
                "dicom2nifti-mr-compressed/compressed_j2k/IM-0001-0002-0001.dcm",
                "dicom2nifti-mr-compressed/compressed_j2k/IM-0001-0003-0001.dcm",
                "dicom2nifti-mr-compressed/compressed_j2k/IM-0001-0004-0001.dcm",
                "pydicom/J2K_pixelrep_mismatch.dcm",
                "pydicom/MR_small_jp2klossless.dcm",
            },
            Class::Refused, "JPEG 2000 (1.2.840.10008.1.2.4.90) is not supported");
        put(
            {
                "pydicom/693_J2KI.dcm",
            },
            Class::Refused, "JPEG 2000 (1.2.840.10008.1.2.4.91) is not supported");
        // collect() takes files whatever their extension, so licences, readmes, dumps and JSON
        // files become entries too. They have to be refused with this sentence and not passed over
        // in silence.
        put(
            {
                "dcmqi-seg/LICENSE-dcmqi.txt",
                "dicom2nifti-mr-compressed/LICENSE-dicom2nifti.txt",
                "dicompyler-core-example/LICENSE-dicompyler-core.txt",
                "highdicom-seg-dx/LICENSE-highdicom.txt",
                "highdicom-seg-dx/README-highdicom-test_files.md",
                "highdicom-seg-dx/source_ct16/LICENSE-pydicom.txt",
                "mirp-lung1/LICENSE-nsclc.txt",
                "mirp-sts003/LICENSE-sts.md",
                "pydicom-edgecases/LICENSE-pydicom.txt",
                "pydicom-edgecases/README-pydicom-test_files.txt",
                "pydicom-edgecases/no_meta.dcm",
                "pydicom-rt/LICENSE-pydicom.txt",
                "pydicom-rt/README-pydicom-test_files.txt",
                "pydicom-rt/rtplan.dump",
                "pydicom-rt/rtstruct.dump",
                "pydicom/README.txt",
                "pydicom/dicomdirtests/README.txt",
                "pydicom/dicomdirtests/TINY_ALPHA/README",
                "pydicom/no_meta.dcm",
                "pydicom/rtplan.dump",
                "pydicom/rtstruct.dump",
                "pydicom/test1.json",
                "pydicom/test_PN.json",
                "pydicom/zipMR.gz",
                "rt-utils/LICENSE-rt-utils.txt",
                "rt-utils/oriented_data/info.txt",
            },
            Class::Refused, "has no DICOM file header");
        // The byte offset is part of the expected text, so a reader that stops at another place in
        // this file fails the test even though it still reports a truncation.
        put(
            {
                "pydicom/SC_rgb_jpeg.dcm",
            },
            Class::Refused, "the file is truncated at byte 4464");
        // The text ends before the number, and as the reason is matched as a substring, any offset
        // is accepted here.
        put(
            {
                "pydicom/MR_truncated.dcm",
            },
            Class::Refused, "the file is truncated at byte");
        return m;
    }();
    return t;
}

// The name is the key into table() and the label in failure messages; the path is what the loader
// gets. The folder flag chooses between loading a directory and loading a single file.
struct Entry {
    std::string name;
    fs::path path;
    bool folder = false;
};

// Every file of the set below `root` (at any depth) and every folder that holds files.
void collect(const std::string& set, const fs::path& root, std::vector<Entry>& out) {
    // Files and folders are gathered apart, because a folder's entry depends on what it holds
    // directly and its name is formed differently.
    std::vector<fs::path> files, folders;
    // A default-constructed iterator is the end of the walk. Filesystem errors are thrown from
    // here and would end the test.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) files.push_back(it->path());
        if (it->is_directory()) folders.push_back(it->path());
    }
    // The recursive walk yields what lies below the root but not the root itself, so it is added
    // by hand to get its own series entry.
    folders.push_back(root);
    // Directory iteration has no defined order; sorting makes the order of entries the same from
    // one machine to another.
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    // The name is the set, a slash and the path below the root. For the set "pydicom", the file
    // dicomdirtests/77654033/CR1/6154 becomes "pydicom/dicomdirtests/77654033/CR1/6154", which is
    // how table() spells it.
    for (const auto& f : files) out.push_back({fmt::format("{}/{}", set, fs::relative(f, root).string()), f, false});
    for (const auto& d : folders) {
        // The look inside is one level deep: a folder with nothing but subfolders gives no entry
        // of its own, while those subfolders are judged in their own turn.
        const bool holds = std::any_of(fs::directory_iterator(d), fs::directory_iterator(),
                                       [](const fs::directory_entry& e) { return e.is_regular_file(); });
        if (!holds) continue;
        // The root needs its own case because its path relative to itself is ".", which would give
        // "pydicom/./" where the table's form is "pydicom/". Other folders get a trailing slash,
        // which keeps them distinct from files.
        const std::string rel = d == root ? std::string() : fs::relative(d, root).string() + "/";
        out.push_back({fmt::format("{}/{}", set, rel), d, true});
    }
}

// The outcome of one load. The study stays empty when the load was refused, so it has to be tested
// before use unless the class is known to be Equal or NoVolume.
struct Ours {
    Class cls = Class::Equal;
    std::string text;  // the error, or every warning joined
    std::optional<LoadedStudy> study;
};

// Turns a load into a class and a text that can be checked against the table. An error gives
// Refused with the error's text; otherwise the dimensions decide between Equal and NoVolume, and
// the text is made of the warnings.
Ours load(const Entry& e) {
    progress::Progress p;
    // A single file goes in as a list of one, with the entry's name beside it; a folder goes in by
    // its path, and the loader finds the files.
    auto r = e.folder ? load_directory(e.path, p) : load_files({e.path}, e.name, p);
    Ours o;
    if (!r) {
        o.cls = Class::Refused;
        o.text = fmt::format("{:#}", r.error());
        return o;
    }
    // Joining the warnings into one text lets the caller find the expected reason in whichever
    // warning carries it.
    o.text = fmt::format("{}", fmt::join(r->warnings, "\n"));
    // The volume is dereferenced for every successful load, so a study without an image must still
    // hold a volume object, one with a zero dimension.
    const auto& d = r->volume->dims;
    // One zero among the three dimensions is enough for NoVolume: 512 x 512 x 0 has no voxels to
    // compare.
    o.cls = d[0] > 0 && d[1] > 0 && d[2] > 0 ? Class::Equal : Class::NoVolume;
    // The move comes last because the text and the class above are read from the same result.
    o.study = std::move(*r);
    return o;
}

// Comparing these names in place of the enumerators makes a failed check print "Refused" and not a
// number. The final return is reached only by a value outside the enumerators.
const char* name_of(Class c) {
    switch (c) {
        case Class::Equal: return "Equal";
        case Class::NoVolume: return "NoVolume";
        case Class::Refused: return "Refused";
    }
    return "?";
}

// A volume of ours and the name it is reported under.
struct Compared {
    std::string name;
    // The pointer does not own the volume; whoever fills it must keep the volume alive until the
    // comparison has returned.
    const volume::Volume* volume = nullptr;
};

// corpus_reader.py's answers to `request`, its values in `work`; not an array when it failed.
json pydicom_reading(const json& request, const qrv::testing::TempDir& work) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // child process started next would otherwise risk reading an incomplete request.
    std::ofstream(work / "request.json") << request.dump();
    const auto [rc, out] = qrv::testing::run(
        fmt::format("/usr/bin/python3 {} {} {}",
                    qrv::testing::quoted(fs::path(qrv::testing::source_dir()) / "tests/study/corpus_reader.py"),
                    qrv::testing::quoted(work / "request.json"), qrv::testing::quoted(work.path())));
    // The checks here are EXPECT and not ASSERT, since a fatal assertion needs a function that
    // returns void. Failure is passed on through the returned value instead.
    EXPECT_EQ(rc, 0) << out;
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // array, so the next check reports it together with the script's output.
    json answers = json::parse(out, nullptr, false);
    EXPECT_TRUE(answers.is_array()) << out;
    // A default json is null. Callers test for an array, so a failed script leads them to return a
    // count of 0, which their own callers' checks then catch.
    return rc == 0 ? answers : json();
}

// Runs pydicom over `request` (entries {"id", "files"} and optionally "lattice") and compares each
// answer with the volume `ours(id)` gives: geometry, and every value within the volume's step.
// Returns how many were compared.
template <class Ours>
std::size_t expect_as_pydicom(const json& request, Ours&& ours) {
    // The script leaves its values as raw files in this folder and the loop below reads them, so
    // the folder has to last for the whole function.
    const qrv::testing::TempDir work;
    const json answers = pydicom_reading(request, work);
    if (!answers.is_array()) return 0;
    // An entry the script dropped would not show up in the loop, which walks the answers and not
    // the request.
    EXPECT_EQ(answers.size(), request.size());
    std::size_t compared = 0;
    for (const auto& a : answers) {
        // Volumes are looked up by the id in the answer, so the order of the answers does not
        // matter.
        const Compared c = ours(a["id"].get<std::string>());
        const std::string& name = c.name;
        // The request holds only entries that we read as a volume, so an error from pydicom is a
        // disagreement and counts as a failure. The entry is then left out of the count.
        if (a.contains("error")) {
            ADD_FAILURE() << name << ": pydicom could not read what we read: " << a["error"];
            continue;
        }
        const volume::Volume& v = *c.volume;
        SCOPED_TRACE(name);
        EXPECT_EQ(a["dims"], (json{v.dims[0], v.dims[1], v.dims[2]}));
        // EXPECT does not stop the loop. With other dimensions the voxels no longer pair up by
        // index, so the remaining checks would only add noise.
        if (a["dims"] != (json{v.dims[0], v.dims[1], v.dims[2]})) continue;
        // The tolerances follow the quantities: the origin is a position in millimetres, while the
        // row and column directions are unit vectors with components between -1 and 1, so they get
        // a tighter limit.
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(a["origin"][k].get<double>(), v.origin[k], 1e-4) << k;
            EXPECT_NEAR(a["row"][k].get<double>(), v.row_dir[k], 1e-6) << k;
            EXPECT_NEAR(a["col"][k].get<double>(), v.col_dir[k], 1e-6) << k;
        }
        EXPECT_NEAR(a["spacing"][0].get<double>(), v.spacing.x, 1e-9);
        EXPECT_NEAR(a["spacing"][1].get<double>(), v.spacing.y, 1e-9);
        // The answer may carry null for the spacing between slices; there is then nothing to
        // compare, and only the spacing within the slice is checked.
        if (!a["spacing"][2].is_null()) {
            EXPECT_NEAR(a["spacing"][2].get<double>(), v.spacing.z, 1e-4);
        }
        // The values: ours are 16-bit voxels at the volume's scale, rounded half away from zero.
        std::ifstream raw(work / (a["id"].get<std::string>() + ".raw"), std::ios::binary);
        // The script's values are raw doubles in the machine's own byte order, one for each voxel
        // and in the same order as ours. The vector's size fixes how many bytes are expected.
        std::vector<double> values(v.voxels.size());
        raw.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
        EXPECT_EQ(raw.gcount(), static_cast<std::streamsize>(values.size() * sizeof(double)));
        // A scaled volume may be off by half a step through rounding: a scale of 0.5 allows 0.25.
        // At scale 1 the tolerance is 0, but the loop still accepts errors up to 0.5, which covers
        // fractional values: 12.4 stored as 12 passes. Two whole numbers cannot differ by less
        // than 1, so for them this remains an exact check.
        const double tolerance = v.value_scale == 1.0 ? 0.0 : 0.5 * v.value_scale + 1e-9;
        std::size_t off = 0;
        double worst = 0;
        for (std::size_t k = 0; k < values.size(); ++k) {
            const double ours_value = v.real_value(v.voxels[k]);
            // Values beyond the 16-bit range are stored at its ends, so pydicom's value is clamped
            // to the same ends before the difference is taken. At scale 1, a value of 40000 is
            // compared as 32767.
            const double err =
                std::abs(ours_value - std::clamp(values[k], -32768.0 * v.value_scale, 32767.0 * v.value_scale));
            // Our values pass through 32-bit floats where the rescale is not whole.
            if (err > tolerance + 1e-6 * std::abs(values[k]) && !(v.value_scale == 1.0 && err <= 0.5)) ++off;
            // The worst error is kept for voxels within the tolerance too; it serves the message,
            // while the count decides.
            worst = std::max(worst, err);
        }
        // One check for the whole volume keeps a bad rescale from printing a failure for each of
        // its voxels.
        EXPECT_EQ(off, 0u) << "values differ from pydicom's, by up to " << worst;
        // The count means that the voxels were compared, not that they agreed; differing values
        // have already failed above.
        ++compared;
    }
    return compared;
}

// The same for planar images (`ours(id)` gives the name and the image): their pixels, every one
// within half a step of pydicom's grey value.
template <class Ours>
std::size_t expect_planar_as_pydicom(const json& request, Ours&& ours) {
    const qrv::testing::TempDir work;
    const json answers = pydicom_reading(request, work);
    if (!answers.is_array()) return 0;
    std::size_t compared = 0;
    for (const auto& a : answers) {
        const auto [name, img] = ours(a["id"].get<std::string>());
        SCOPED_TRACE(name);
        if (a.contains("error")) {
            ADD_FAILURE() << "pydicom could not read what we read: " << a["error"];
            continue;
        }
        // The third dimension is 1 because a planar image is answered as a volume of one slice.
        EXPECT_EQ(a["dims"], (json{img->cols, img->rows, 1}));
        std::ifstream raw(work / (a["id"].get<std::string>() + ".raw"), std::ios::binary);
        std::vector<double> values(img->pixels.size());
        raw.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
        // A short read skips the image without counting it, so the caller's check on the number
        // compared fails as well.
        if (raw.gcount() != static_cast<std::streamsize>(values.size() * sizeof(double))) {
            ADD_FAILURE() << "pydicom's image has another size";
            continue;
        }
        std::size_t off = 0;
        double worst = 0;
        for (std::size_t k = 0; k < values.size(); ++k) {
            const double err = std::abs(static_cast<double>(img->pixels[k]) - values[k]);
            // The limit is relative, with a floor for small values: a pixel of 4000 may differ by
            // 0.004, and one below 1 in size by 0.000001. That leaves room for the pixels being
            // held as 32-bit floats.
            if (err > 1e-6 * std::max(1.0, std::abs(values[k]))) ++off;
            worst = std::max(worst, err);
        }
        EXPECT_EQ(off, 0u) << "pixels differ from pydicom's, by up to " << worst;
        ++compared;
    }
    return compared;
}

// Runs in two passes. First every entry is loaded here and its class and reason are checked
// against the table; then pydicom is run once for the volumes and once for the planar images, so
// that Python does not start anew for each entry.
TEST(CorpusExt, EveryFileAndSeriesFolderAsPydicomReadsIt) {
    std::vector<Entry> entries;
    ASSERT_TRUE(fs::is_directory(kPydicom)) << "pydicom's test files are absent: " << kPydicom;
    collect("pydicom", kPydicom, entries);
    const fs::path real = qrv::testing::real_data_dir();
    ASSERT_TRUE(fs::is_directory(real)) << real;
    // Each folder directly below the real data is one set named after the folder; loose files
    // beside them are not collected.
    for (const auto& set : fs::directory_iterator(real))
        if (set.is_directory()) collect(set.path().filename().string(), set.path(), entries);
    // The sort has to come before the loop below, because an entry's index becomes part of its id
    // and links it to its result.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    // Our reading of each, and the pydicom request for those that gave a volume.
    std::vector<Ours> ours(entries.size());
    json request = json::array();
    std::map<std::string, std::size_t> by_id;
    // Planar images go in a request of their own, since they are marked for the script and
    // compared by another function.
    json planar_request = json::array();
    std::map<std::string, std::size_t> planar_ids;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ours[i] = load(entries[i]);
        const auto it = table().find(entries[i].name);
        // A name missing from the table is expected to be an equal image, so a new file in a
        // corpus needs an entry only if it is something else.
        const Expected want = it == table().end() ? Expected{} : it->second;
        // Setting this variable prints the class, name and first 200 characters of the text for
        // each entry, which helps when the table has to be brought up to date.
        if (std::getenv("QRV_CORPUS_DUMP"))
            fmt::print("{} {} | {}\n", name_of(ours[i].cls), entries[i].name,
                       ours[i].text.substr(0, std::min<std::size_t>(ours[i].text.size(), 200)));
        // The check does not end the test, so one run lists every entry whose class has changed.
        EXPECT_EQ(name_of(ours[i].cls), std::string(name_of(want.cls)))
            << entries[i].name << " changed class; its text: " << ours[i].text;
        // After a change of class the reason is not worth checking, and the study may be absent,
        // so nothing further is asked of this entry.
        if (ours[i].cls != want.cls) continue;
        if (want.cls != Class::Equal) {
            EXPECT_NE(ours[i].text.find(want.reason), std::string::npos)
                << entries[i].name << ": the reason \"" << want.reason << "\" is not in: " << ours[i].text;
            // A single file read as a planar image, beside pydicom's values.
            if (!entries[i].folder && ours[i].study && ours[i].study->planar_images.size() == 1) {
                // The ids also name the script's raw files, so they have to be unique within a
                // request and usable as file names. The entry's own name holds slashes and would
                // not do.
                const std::string id = fmt::format("p{}", i);
                planar_ids[id] = i;
                planar_request.push_back({{"id", id}, {"files", {entries[i].path.string()}}, {"planar", true}});
            }
            continue;
        }
        json files = json::array();
        // A folder may hold several series. The study's volume is compared with the files of the
        // first one, so pydicom is given just those.
        for (const auto& f : ours[i].study->series.front().files) files.push_back(f.string());
        const std::string id = fmt::format("e{}", i);
        by_id[id] = i;
        request.push_back({{"id", id}, {"files", files}});
    }

    const std::size_t compared = expect_as_pydicom(request, [&](const std::string& id) -> Compared {
        const std::size_t i = by_id.at(id);
        // The pointer stays valid because the vector of results got its full size before the loop
        // and is not resized afterwards.
        return {entries[i].name, ours[i].study->volume.get()};
    });
    // A lower bound, not an exact count, lets corpora grow while still catching a run in which
    // hardly anything was compared.
    EXPECT_GT(compared, 50u);
    const std::size_t planar = expect_planar_as_pydicom(planar_request, [&](const std::string& id) {
        const std::size_t i = planar_ids.at(id);
        return std::pair{entries[i].name, &ours[i].study->planar_images.front()};
    });
    EXPECT_EQ(planar, planar_request.size());
    // The check before this one would also hold for 0 of 0; this bound makes sure that planar
    // images were really found and compared.
    EXPECT_GT(planar, 20u);
}

// The classes no collected set holds, built from real files by corpus_made.py: each folder loads
// as a study whose series equal pydicom's reading (colour as its luminance, a tilted series on
// the lattice along its normal, every part of a split series), with the warning that says what
// was done; single images as planar images equal to pydicom's values; a saturated dose named.
TEST(CorpusExt, MadeClassesAsAnIndependentReading) {
    qrv::testing::TempDir made;
    const auto [rc, out] = qrv::testing::make_corpus(made.path());
    ASSERT_EQ(rc, 0) << out;

    struct Row {
        const char* folder;
        std::size_t series;   // image series the study holds
        std::size_t planar;   // planar images
        const char* warning;  // a part of one warning
        std::size_t group;    // members of its 4D group (0: none)
    };
    // The order of the rows matters: the end of the test takes the secondary capture as
    // studies[12] and the saturated dose as studies[13]. A row put in before them shifts those
    // indexes, so new rows belong at the end.
    const Row rows[] = {
        {"tilt", 1, 0, "Gantry tilt: the slices' positions step 15.00° away from their normal", 0},
        {"phases", 3, 0, "told apart by Temporal Position Identifier (0020,0100): it is split into 3 series", 3},
        {"trigger", 3, 0, "told apart by Trigger Time (0018,1060): it is split into 3 series", 3},
        {"echoes", 3, 0, "told apart by Echo Number (0018,0086): it is split into 3 series, one per echo", 0},
        {"bvalues", 3, 0, "told apart by Diffusion b-value (0018,9087): it is split into 3 series", 0},
        {"rgb_interleaved", 1, 0, "its RGB colour (interleaved) is shown as its luminance", 0},
        {"rgb_planar", 1, 0, "its RGB colour (by plane) is shown as its luminance", 0},
        {"ybr_full", 1, 0, "its YBR_FULL colour is shown as its Y (luminance)", 0},
        {"ybr_full_422", 1, 0, "its YBR_FULL_422 colour is shown as its Y (luminance)", 0},
        {"palette", 1, 0, "its palette colour (256 entries of 16 bits) is shown as its luminance", 0},
        {"monochrome1", 1, 0, "are MONOCHROME1 (the lowest value is white): their values are kept as stored", 0},
        {"modality_lut", 1, 0, "its Modality LUT (4096 entries from 0) gives its values in place of a rescale", 0},
        {"secondary_capture", 0, 1, "No image series with slice positions", 0},
        {"dose_saturated", 0, 0, "6 voxel(s) hold 4294967295, the largest value 32-bit unsigned pixels can store", 0},
        {"cardiac", 3, 0, "told apart by Nominal Percentage of Cardiac Phase (0020,9241): it is split into 3 series",
         3},
        {"echo_time", 3, 0, "told apart by Echo Time (0018,0081): it is split into 3 series, one per echo time", 0},
    };
    json request = json::array();
    // A volume's position in this list is the number in its id, which is how an answer finds its
    // volume again.
    std::vector<Compared> compared_to;
    // Volumes are held by pointer so that their addresses stay the same as the vector grows; the
    // Compared entries refer to them until the comparison after the loop.
    std::vector<std::unique_ptr<volume::Volume>> volumes;
    std::vector<std::optional<LoadedStudy>> studies;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        progress::Progress p;
        auto study = load_directory(made / row.folder, p);
        // A folder that fails to load ends the whole test. Going on would leave studies one short
        // and break its indexing by row.
        ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
        const std::string warnings = fmt::format("{}", fmt::join(study->warnings, "\n"));
        EXPECT_NE(warnings.find(row.warning), std::string::npos) << warnings;
        EXPECT_EQ(study->series.size(), row.series) << warnings;
        EXPECT_EQ(study->planar_images.size(), row.planar) << warnings;
        // The size of the largest group is compared, which is 0 when the study has no group.
        // Series split by echo or b-value are expected to form none, while those split by time or
        // cardiac phase form one of 3.
        std::size_t group = 0;
        for (const auto& g : study->fourd_groups) group = std::max(group, g.members.size());
        EXPECT_EQ(group, row.group);
        // `qrv-dev series` groups the folder as the load does: as many series, the same first one.
        if (row.series > 0) {
            // Standard error is dropped so that messages from the tool cannot mix with the JSON on
            // its standard output.
            const auto [drc, dout] = qrv::testing::run(fmt::format("{} series {} 2>/dev/null", qrv::testing::dev_exe(),
                                                                   qrv::testing::quoted(made / row.folder)));
            const auto dev = json::parse(dout, nullptr, false);
            ASSERT_EQ(drc, 0) << dout;
            ASSERT_TRUE(dev.is_object()) << dout;
            EXPECT_EQ(dev["series_count"], study->series.size());
            EXPECT_EQ(dev["series_instance_uid"], study->series.front().series_instance_uid);
            // The tool reports the number of files here, not their names.
            EXPECT_EQ(dev["files"], study->series.front().files.size());
        }
        // Every series as its own volume, beside pydicom's reading of its files; each part of a
        // split series has a UID of its own, as a UID is written.
        std::set<std::string> uids;
        // insert() reports false in its second member when the UID is already in the set, so two
        // parts of a split series that share a UID fail here.
        for (const SeriesInfo& s : study->series) {
            EXPECT_TRUE(uids.insert(s.series_instance_uid).second) << s.series_instance_uid;
            // DICOM limits a UID to 64 characters, made up of digits and dots.
            EXPECT_LE(s.series_instance_uid.size(), 64u);
            EXPECT_EQ(s.series_instance_uid.find_first_not_of("0123456789."), std::string::npos)
                << s.series_instance_uid;
        }
        for (const SeriesInfo& s : study->series) {
            // Loading each series by itself covers the later parts of a split as well, where the
            // load of the folder gives one volume.
            auto v = load_series_volume(s, p);
            ASSERT_TRUE(v) << fmt::format("{:#}", v.error());
            json files = json::array();
            for (const auto& f : s.files) files.push_back(f.string());
            // The id takes the list's size before this series is added, so the first series is m0
            // and points to element 0. Adding to the list earlier would shift every id by one.
            json entry = {{"id", fmt::format("m{}", compared_to.size())}, {"files", files}};
            const volume::Volume& vol = v->volume;
            // Only the tilted series sends its volume's lattice with the request, because its
            // slices do not lie on a grid along their normal and the script has to know where to
            // take values. The others are read from their files alone.
            if (std::string(row.folder) == "tilt") {
                const auto vec = [](const geometry::Vec3& a) { return json{a.x, a.y, a.z}; };
                entry["lattice"] = {
                    {"origin", vec(vol.origin)},   {"row", vec(vol.row_dir)},
                    {"col", vec(vol.col_dir)},     {"normal", vec(vol.normal)},
                    {"spacing", vec(vol.spacing)}, {"dims", json{vol.dims[0], vol.dims[1], vol.dims[2]}}};
            }
            request.push_back(entry);
            // The volume is moved out here, and vol refers to the object moved from, so everything
            // needed from it has to be in the entry by now.
            volumes.push_back(std::make_unique<volume::Volume>(std::move(v->volume)));
            compared_to.push_back({fmt::format("{} {}", row.folder, s.description), volumes.back().get()});
        }
        // The study is moved after the loops because they walk its series by reference.
        studies.push_back(std::move(*study));
    }
    // Dropping the first letter of the id leaves the index: "m12" gives 12. The count has to match
    // exactly, so a series that pydicom could not read, or read with other dimensions, fails here
    // too.
    EXPECT_EQ(
        expect_as_pydicom(request, [&](const std::string& id) { return compared_to.at(std::stoul(id.substr(1))); }),
        compared_to.size());

    // The secondary capture's pixels are pydicom's, and the saturated dose's maximum shown is
    // that of the other voxels.
    const auto [prc, pout] = qrv::testing::run(fmt::format(
        "/usr/bin/python3 -c \"import pydicom,numpy,glob,sys; d=pydicom.dcmread(glob.glob(sys.argv[1]+'/*')[0]); "
        "a=d.pixel_array.astype(float)*float(d.RescaleSlope)+float(d.RescaleIntercept); "
        "r=pydicom.dcmread(sys.argv[2]); b=r.pixel_array.reshape(-1); "
        "print(a.min(), a.max(), a.sum(), b[b<numpy.iinfo(b.dtype).max].max()*float(r.DoseGridScaling))\" {} {}",
        qrv::testing::quoted(made / "secondary_capture"), qrv::testing::quoted(made / "dose_saturated/rtdose.dcm")));
    ASSERT_EQ(prc, 0) << pout;
    // These come from the script in the order it prints them: the capture's minimum, maximum and
    // sum after the rescale, then the greatest dose among the voxels below the pixel type's
    // largest value, times the dose grid scaling.
    double lo = 0, hi = 0, sum = 0, dose_max = 0;
    ASSERT_EQ(std::sscanf(pout.c_str(), "%lf %lf %lf %lf", &lo, &hi, &sum, &dose_max), 4) << pout;
    const auto& sc = studies[12]->planar_images.at(0);
    // Exact comparison is possible because Python prints a double with enough digits to read the
    // same double back.
    EXPECT_EQ(sc.min_value, lo);
    EXPECT_EQ(sc.max_value, hi);
    // The sum is built in a double, not a float, so that adding many pixels does not lose the low
    // digits before the exact comparison.
    double ours = 0;
    for (float v : sc.pixels) ours += v;
    EXPECT_EQ(ours, sum);
    const auto& dose = studies[13]->doses.at(0);
    EXPECT_EQ(dose.saturated_voxels, 6u);
    // If the saturated voxels were counted, the maximum shown would be 4294967295 times the
    // scaling, far from the largest dose that was really stored.
    EXPECT_NEAR(dose.display_max, dose_max, 1e-6 * dose_max);
    // The label shows two decimals, so a maximum of 41.237 has to appear in it as "max 41.24".
    EXPECT_NE(dose.label.find(fmt::format("max {:.2f}", dose_max)), std::string::npos) << dose.label;
}

}  // namespace
}  // namespace qrv::loader
