/*
 * Checks load_reg, load_planar, load_record and matrix_to_rigid against inputs whose right answers
 * are known in advance. For the loaders, small builder functions assemble DICOM data sets, save
 * writes them into a temporary directory, and the loaded result is compared field by field, down
 * to the error texts for input that is refused. The builders can leave out or malform single
 * elements, which lets a test pin down one skip or fallback rule at a time. Further cases read
 * phantom or real files, or a file produced by the deformable registration writer, and the matrix
 * tests work on plain arrays. Nested items are moved into their parent sequence, so an item must
 * be complete before it is handed over.
 */
#include "rt/extras.hpp"

#include <cmath>
#include <numbers>
#include <optional>
#include <random>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include "support/rt_fixture.hpp"

namespace qrv::extras {
namespace {

using dicom_export::DataSetPtr;
using dicom_export::ItemPtr;
using dicom_export::new_dataset;
using dicom_export::new_item;
using dicom_export::put_ds;
using dicom_export::put_is;
using dicom_export::put_seq;
using dicom_export::put_seq1;
using dicom_export::put_str;
using dicom_export::put_strs;
using dicom_export::put_us;
using dicom_export::Vr;
using geometry::Vec3;
using testing::error_text;
using testing::real_data;
using testing::save;
using testing::TempDir;

using M16 = std::array<double, 16>;
// Row-major 4 × 4 layout: the translation sits at indices 3, 7 and 11, and the diagonal at 0, 5,
// 10 and 15. The tests alter single entries by these indices.
constexpr M16 IDENTITY{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// ---- registrations ----------------------------------------------------------------------------

// A matrix item: the values (all of them, however many) and an optional type.
ItemPtr matrix_item(const std::vector<double>& values, const char* type) {
    auto m = new_item();
    // A null type leaves the element out entirely; the loader is expected to report such a matrix
    // as RIGID.
    if (type) put_str(*m, DCM_FrameOfReferenceTransformationMatrixType, Vr::CS, type);
    // The number of values is not checked here, so that a test can write a matrix of the wrong
    // length, such as 12 values instead of 16.
    put_ds(*m, DCM_FrameOfReferenceTransformationMatrix, values);
    return m;
}

// A Registration Sequence item holding one matrix in Matrix Registration / Matrix Sequence.
ItemPtr registration(const char* frame_uid, const std::vector<double>& values, const char* type = "RIGID") {
    // The nesting is built from the inside out: matrix item, Matrix Sequence, Matrix Registration
    // Sequence, and last the registration item that carries the frame UID.
    auto mr = new_item();
    put_seq1(*mr, DCM_MatrixSequence, matrix_item(values, type));
    auto it = new_item();
    // With a null UID the element is absent, which the loader is expected to turn into an empty
    // string while still keeping the matrix.
    if (frame_uid) put_str(*it, DCM_FrameOfReferenceUID, Vr::UI, frame_uid);
    put_seq1(*it, DCM_MatrixRegistrationSequence, std::move(mr));
    return it;
}

// A deformation grid item of 2 × 1 × 1 nodes; `values` are the Vector Grid Data.
ItemPtr grid_item(std::vector<float> values, bool orientation = true, std::string dims = "2\\1\\1") {
    auto g = new_item();
    put_str(*g, DCM_ImagePositionPatient, Vr::DS, "1\\2\\3");
    // The two directions are deliberately not of unit length, (0, 2, 0) and (-3, 0, 0), so a
    // loader that forgot to normalise them would fail the comparison of the axes.
    if (orientation) put_str(*g, DCM_ImageOrientationPatient, Vr::DS, "0\\2\\0\\-3\\0\\0");
    put_str(*g, DCM_GridDimensions, Vr::UL, "");
    // Grid Dimensions as UL values, Grid Resolution as FD values.
    std::vector<Uint32> d;
    // Splits dims at the backslashes. For 2\1\1 the start moves 0, 2, 4 and then 6, which is past
    // the size of 5 and ends the loop. Because the condition is <=, an empty string or a trailing
    // backslash yields an empty piece, on which std::stoul throws.
    for (std::size_t start = 0; start <= dims.size();) {
        std::size_t end = dims.find('\\', start);
        if (end == std::string::npos) end = dims.size();
        d.push_back(static_cast<Uint32>(std::stoul(dims.substr(start, end - start))));
        start = end + 1;
    }
    g->putAndInsertUint32Array(DcmTag(DCM_GridDimensions, EVR_UL), d.data(), static_cast<unsigned long>(d.size()));
    // Three different spacings, so that a mix-up of the axes shows in the result.
    const Float64 res[3] = {2.5, 3, 4};
    g->putAndInsertFloat64Array(DcmTag(DCM_GridResolution, EVR_FD), res, 3);
    // The values are written as given, whatever the dimensions say. A 2 × 1 × 1 grid needs 2 × 3 =
    // 6 floats; tests pass 5 for a grid that is too short and 7 for one with a surplus value.
    g->putAndInsertFloat32Array(DcmTag(DCM_VectorGridData, EVR_OF), values.data(),
                                static_cast<unsigned long>(values.size()));
    return g;
}

// The source frame UID belongs to the item, not to the grid, so all grids passed here share it.
// That lets a test tell from the UID which item the loader took its grid from.
ItemPtr deformable_item(const char* source_uid, std::vector<ItemPtr> grids) {
    auto it = new_item();
    put_str(*it, DCM_SourceFrameOfReferenceUID, Vr::UI, source_uid);
    put_seq(*it, DCM_DeformableRegistrationGridSequence, std::move(grids));
    return it;
}

// Holds just the class and modality; frame UID, descriptions and sequences are left to each test.
// The class matters to the loader, since a grid in a file of the rigid class is ignored. The same
// UID is passed to save again.
DataSetPtr reg_head(const char* sop_class) {
    auto ds = new_dataset();
    put_str(*ds, DCM_SOPClassUID, Vr::UI, sop_class);
    put_str(*ds, DCM_Modality, Vr::CS, "REG");
    return ds;
}

// Returns a copy of the matrix with delta added to one entry, as the vector the item builders
// take. The index is unchecked and must be below 16. For example, with(IDENTITY, 3, 10) is a shift
// of 10 along x, and with(IDENTITY, 5, 2e-6) makes the middle diagonal entry 1.000002.
std::vector<double> with(const M16& m, std::size_t i, double delta) {
    std::vector<double> v(m.begin(), m.end());
    v[i] += delta;
    return v;
}

// Five registrations go in and four matrices come out in file order, the 12-value one being
// dropped without failing the load. The two small deltas bracket the tolerance of the identity
// flag: an entry off by 5e-7 still counts as identity, one off by 2e-6 does not.
TEST(ExtrasLoadReg, MatricesInOrderWithTypeAndIdentity) {
    TempDir dir;
    auto ds = reg_head(UID_SpatialRegistrationStorage);
    put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, "9.9");
    std::vector<ItemPtr> regs;
    regs.push_back(registration("1.1", std::vector<double>(IDENTITY.begin(), IDENTITY.end()), nullptr));
    regs.push_back(registration("2.2", with(IDENTITY, 3, 5e-7)));
    regs.push_back(registration("3.3", with(IDENTITY, 5, 2e-6), "RIGID_SCALE"));
    regs.push_back(registration("4.4", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));  // 12 values: skipped
    regs.push_back(registration(nullptr, with(IDENTITY, 3, 10)));
    put_seq(*ds, DCM_RegistrationSequence, std::move(regs));
    // No Content Description is written, so the label has to come from the Series Description.
    put_str(*ds, DCM_SeriesDescription, Vr::LO, "Series text");
    save(std::move(ds), dir / "reg_1.dcm", UID_SpatialRegistrationStorage);

    auto reg = load_reg(dir / "reg_1.dcm");
    // ASSERT_TRUE leaves the test on failure, so the dereferences below are not reached with an
    // error result. The streamed error_text is evaluated only when the assertion fails.
    ASSERT_TRUE(reg) << error_text(reg);
    EXPECT_EQ(reg->label, "Series text");
    EXPECT_EQ(reg->frame_of_reference_uid, "9.9");
    EXPECT_FALSE(reg->deformable);
    EXPECT_FALSE(reg->deformation);
    // The size must be asserted, not just expected, because the loop below indexes four entries.
    ASSERT_EQ(reg->matrices.size(), 4u);
    // The expected lists skip 4.4, the short matrix, and end with an empty UID for the
    // registration that had none.
    const char* uids[] = {"1.1", "2.2", "3.3", ""};
    const char* types[] = {"RIGID", "RIGID", "RIGID_SCALE", "RIGID"};
    const bool identity[] = {true, true, false, false};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reg->matrices[i].frame_of_reference_uid, uids[i]) << i;
        EXPECT_EQ(reg->matrices[i].matrix_type, types[i]) << i;
        EXPECT_EQ(reg->matrices[i].identity, identity[i]) << i;
    }
    EXPECT_EQ(reg->matrices[3].matrix[3], 10.0);
}

// A file that opens but offers nothing usable gives a fixed message, while a file that cannot be
// opened gives one that starts with its path.
TEST(ExtrasLoadReg, NothingUsableFails) {
    TempDir dir;
    auto ds = reg_head(UID_SpatialRegistrationStorage);
    put_seq1(*ds, DCM_RegistrationSequence, registration("1.1", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
    // A rigid-class file never yields a grid, even with a usable one inside.
    put_seq1(*ds, DCM_DeformableRegistrationSequence, deformable_item("5.5", [] {
        std::vector<ItemPtr> g;
        g.push_back(grid_item({1, 2, 3, 4, 5, 6}));
        return g;
    }()));
    save(std::move(ds), dir / "reg_1.dcm", UID_SpatialRegistrationStorage);
    auto reg = load_reg(dir / "reg_1.dcm");
    EXPECT_EQ(error_text(reg), "REG object contains no transformation matrices and no deformation grid");

    const auto missing = dir / "nothing.dcm";
    // rfind with position 0 can match only at the start, so this is a prefix test. The text after
    // the colon is left open, as it gives the cause of the failed open.
    EXPECT_EQ(error_text(load_reg(missing)).rfind("open REG " + missing.string() + ": ", 0), 0u);
}

// The loader has to go through items and grids in order and stop at the first complete grid. The
// three grids of the first item each lack one requirement, so the result must come from the second
// item, together with that item's source UID.
TEST(ExtrasLoadReg, FirstUsableGrid) {
    TempDir dir;
    auto ds = reg_head(UID_DeformableSpatialRegistrationStorage);
    std::vector<ItemPtr> items;
    {
        std::vector<ItemPtr> grids;
        grids.push_back(grid_item({1, 2, 3, 4, 5}));                        // short data
        grids.push_back(grid_item({1, 2, 3, 4, 5, 6}, false));              // no orientation
        grids.push_back(grid_item({1, 2, 3, 4, 5, 6}, true, "2\\0\\1"));    // a zero dimension
        items.push_back(deformable_item("1.1", std::move(grids)));
    }
    {
        std::vector<ItemPtr> grids;
        // Seven floats where six are needed: the surplus value must be ignored rather than make
        // the grid unusable.
        grids.push_back(grid_item({3, 4, 0, 0, 0, -2, 7}));
        // Also usable, but second in line; displacements of 9 in the result would mean that the
        // search did not stop at the first match.
        grids.push_back(grid_item({9, 9, 9, 9, 9, 9}));
        items.push_back(deformable_item("2.2", std::move(grids)));
    }
    put_seq(*ds, DCM_DeformableRegistrationSequence, std::move(items));
    put_str(*ds, DCM_ContentDescription, Vr::LO, "Content text");
    // Both descriptions are present, and the Content Description is expected to win the label.
    put_str(*ds, DCM_SeriesDescription, Vr::LO, "Series text");
    save(std::move(ds), dir / "dir.dcm", UID_DeformableSpatialRegistrationStorage);

    auto reg = load_reg(dir / "dir.dcm");
    ASSERT_TRUE(reg) << error_text(reg);
    EXPECT_EQ(reg->label, "Content text");
    EXPECT_TRUE(reg->deformable);
    EXPECT_TRUE(reg->matrices.empty());
    ASSERT_TRUE(reg->deformation);
    EXPECT_EQ(reg->source_frame_of_reference_uid, "2.2");
    const auto& f = *reg->deformation;
    // The floats are read as consecutive x, y, z triples, one per node.
    EXPECT_EQ(f.displacements, (std::vector<Vec3>{{3, 4, 0}, {0, 0, -2}}));
    EXPECT_EQ(f.dims, (std::array<std::size_t, 3>{2, 1, 1}));
    EXPECT_EQ(f.spacing, (std::array<double, 3>{2.5, 3, 4}));
    EXPECT_EQ(f.origin, (Vec3{1, 2, 3}));
    // The file's (0, 2, 0) and (-3, 0, 0) scaled to unit length. The third axis is not in the
    // file; it is their cross product, (0, 1, 0) × (-1, 0, 0) = (0, 0, 1).
    EXPECT_EQ(f.axes[0], (Vec3{0, 1, 0}));
    EXPECT_EQ(f.axes[1], (Vec3{-1, 0, 0}));
    EXPECT_EQ(f.axes[2], (Vec3{0, 0, 1}));
    EXPECT_FALSE(f.label);
    // The longest displacement: (3, 4, 0) has length 5 and (0, 0, -2) has length 2.
    EXPECT_EQ(f.max_length, 5.0);
}

// The same unusable grid is loaded without and with a rigid matrix beside it. Alone it is an
// error; next to a matrix it is passed over and the load succeeds without a deformation.
TEST(ExtrasLoadReg, GridWithoutOrientationNeedsMatrices) {
    TempDir dir;
    for (bool with_matrix : {false, true}) {
        auto ds = reg_head(UID_DeformableSpatialRegistrationStorage);
        std::vector<ItemPtr> grids;
        grids.push_back(grid_item({1, 2, 3, 4, 5, 6}, false));
        put_seq1(*ds, DCM_DeformableRegistrationSequence, deformable_item("1.1", std::move(grids)));
        if (with_matrix) put_seq1(*ds, DCM_RegistrationSequence, registration("1.1", with(IDENTITY, 7, 3)));
        const auto path = dir / (with_matrix ? "m.dcm" : "g.dcm");
        save(std::move(ds), path, UID_DeformableSpatialRegistrationStorage);
        auto reg = load_reg(path);
        if (!with_matrix) {
            EXPECT_EQ(error_text(reg), "REG object contains no transformation matrices and no deformation grid");
        } else {
            ASSERT_TRUE(reg) << error_text(reg);
            EXPECT_FALSE(reg->deformation);
            EXPECT_EQ(reg->matrices.size(), 1u);
            // With neither a content nor a series description, the label falls back to the file
            // name without its extension.
            EXPECT_EQ(reg->label, "m");
        }
    }
}

// Pre- and post-deformation matrices are not read, in either placement: a deformable object's
// rigid matrices are those of its Registration Sequence, and a file with only pre/post matrices
// and no usable grid has nothing to offer.
TEST(ExtrasLoadReg, DeformationMatricesAreNotRead) {
    TempDir dir;
    auto ds = reg_head(UID_DeformableSpatialRegistrationStorage);
    auto item = deformable_item("7.7", {});
    auto pre = matrix_item(with(IDENTITY, 3, 4), "RIGID");
    // First placement: the matrix elements sit directly in the pre-deformation item.
    put_seq1(*item, DCM_PreDeformationMatrixRegistrationSequence, std::move(pre));
    auto nested = new_item();
    // Second placement: the matrix is one level deeper, inside a Matrix Sequence. Both forms are
    // tested so that neither slips into the result.
    put_seq1(*nested, DCM_MatrixSequence, matrix_item(std::vector<double>(IDENTITY.begin(), IDENTITY.end()), nullptr));
    put_seq1(*item, DCM_PostDeformationMatrixRegistrationSequence, std::move(nested));
    put_seq1(*ds, DCM_DeformableRegistrationSequence, std::move(item));
    put_seq1(*ds, DCM_RegistrationSequence, registration("1.1", with(IDENTITY, 11, 2)));
    save(std::move(ds), dir / "d.dcm", UID_DeformableSpatialRegistrationStorage);
    auto reg = load_reg(dir / "d.dcm");
    ASSERT_TRUE(reg) << error_text(reg);
    // The file holds three matrices, and just the one from the Registration Sequence may appear.
    ASSERT_EQ(reg->matrices.size(), 1u);
    EXPECT_EQ(reg->matrices[0].frame_of_reference_uid, "1.1");
    EXPECT_FALSE(reg->deformation);

    // Without that Registration Sequence, the pre-deformation matrix alone must not rescue the
    // file.
    auto only = reg_head(UID_DeformableSpatialRegistrationStorage);
    auto only_item = deformable_item("7.7", {});
    put_seq1(*only_item, DCM_PreDeformationMatrixRegistrationSequence, matrix_item(with(IDENTITY, 3, 4), "RIGID"));
    put_seq1(*only, DCM_DeformableRegistrationSequence, std::move(only_item));
    save(std::move(only), dir / "o.dcm", UID_DeformableSpatialRegistrationStorage);
    EXPECT_EQ(error_text(load_reg(dir / "o.dcm")),
              "REG object contains no transformation matrices and no deformation grid");
}

// The deformable registration writer's output reads back to the written field.
TEST(ExtrasLoadReg, WrittenDeformableRegistration) {
    TempDir dir;
    registration::dvf::VectorField f;
    // 3 × 2 × 2 = 12 nodes, which the loop below has to match with exactly 12 displacements.
    f.dims = {3, 2, 2};
    f.spacing = {4, 5, 6};
    f.origin = {-10, 20, 30};
    // A permuted but right-handed set of axes. An image orientation stores two directions, so the
    // third can survive the round trip only if it equals their cross product, as here: y × z = x.
    f.axes = {Vec3{0, 1, 0}, Vec3{0, 0, 1}, Vec3{1, 0, 0}};
    // The components are multiples of 0.25, 0.5 and 1, which 32-bit floats hold exactly. That is
    // why the displacements can be compared with EXPECT_EQ after being stored as float data.
    for (std::size_t i = 0; i < 12; ++i)
        f.displacements.push_back({0.25 * static_cast<double>(i), -0.5, static_cast<double>(i % 3)});
    dicom_export::RegMeta meta;
    meta.source_for_uid = "1.2.3.source";
    meta.for_uid = "1.2.3.fixed";
    meta.description = "Deformation";
    ASSERT_TRUE(dicom_export::write_deformable_registration(dir / "dvf.dcm", f, meta));
    auto reg = load_reg(dir / "dvf.dcm");
    ASSERT_TRUE(reg) << error_text(reg);
    EXPECT_TRUE(reg->deformable);
    EXPECT_EQ(reg->label, "Deformation");
    EXPECT_EQ(reg->frame_of_reference_uid, "1.2.3.fixed");
    EXPECT_EQ(reg->source_frame_of_reference_uid, "1.2.3.source");
    EXPECT_TRUE(reg->matrices.empty());  // its pre- and post-deformation matrices are not read
    ASSERT_TRUE(reg->deformation);
    const auto& g = *reg->deformation;
    EXPECT_EQ(g.dims, f.dims);
    EXPECT_EQ(g.spacing, f.spacing);
    EXPECT_EQ(g.origin, f.origin);
    EXPECT_EQ(g.axes, f.axes);
    EXPECT_EQ(g.displacements, f.displacements);
    // The last node, i = 11, has the largest x, 0.25 × 11 = 2.75, and also the largest z, 11 % 3 =
    // 2, so it is the longest.
    EXPECT_DOUBLE_EQ(g.max_length, std::hypot(2.75, 0.5, 2.0));
}

// Of the phantom's two matrices, the identity belongs to the registration's own frame of reference
// and the shift to the other one.
TEST(ExtrasLoadReg, Phantom) {
    auto reg = load_reg(testing::phantom() / "REG_synth.dcm");
    ASSERT_TRUE(reg) << error_text(reg);
    EXPECT_EQ(reg->label, "Synthetic spatial registration");
    EXPECT_FALSE(reg->deformable);
    ASSERT_EQ(reg->matrices.size(), 2u);
    EXPECT_TRUE(reg->matrices[0].identity);
    EXPECT_EQ(reg->matrices[0].frame_of_reference_uid, reg->frame_of_reference_uid);
    EXPECT_FALSE(reg->matrices[1].identity);
    EXPECT_NE(reg->matrices[1].frame_of_reference_uid, reg->frame_of_reference_uid);
    EXPECT_EQ(reg->matrices[1].matrix, (M16{1, 0, 0, 12, 0, 1, 0, -9, 0, 0, 1, 0, 0, 0, 0, 1}));
    auto rigid = matrix_to_rigid(reg->matrices[1].matrix, false);
    ASSERT_TRUE(rigid);
    // The parameters are three rotation angles followed by the translation, so a pure shift fills
    // the last three entries only.
    EXPECT_EQ(rigid->params, (std::array<double, 6>{0, 0, 0, 12, -9, 0}));
}

// ---- matrix to rigid transform ------------------------------------------------------------------

M16 rigid_matrix(double rx, double ry, double rz, const Vec3& t) {
    // Takes the rotation from RigidTransform, with zero translation and centre, and sets t as the
    // fourth column. The angles therefore follow the same convention as the parameters
    // matrix_to_rigid returns.
    const auto r = registration::RigidTransform::make({rx, ry, rz, 0, 0, 0}, {}).rotation;
    return {r[0], r[1], r[2], t.x, r[3], r[4], r[5], t.y, r[6], r[7], r[8], t.z, 0, 0, 0, 1};
}

// Applies the upper three rows to a point; the last row is not looked at, so it is assumed to be
// 0, 0, 0, 1.
Vec3 apply(const M16& m, const Vec3& p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

// Rotates about the transform's centre and then shifts: R (p - c) + c + t. The centre has to be
// included, as it changes the result whenever it is not zero.
Vec3 apply(const registration::RigidTransform& t, const Vec3& p) {
    const auto& r = t.rotation;
    const Vec3 q = p - t.centre;
    return Vec3{r[0] * q.x + r[1] * q.y + r[2] * q.z, r[3] * q.x + r[4] * q.y + r[5] * q.z,
                r[6] * q.x + r[7] * q.y + r[8] * q.z} +
           t.centre + t.translation;
}

TEST(ExtrasMatrixToRigid, Cases) {
    auto id = matrix_to_rigid(IDENTITY, false);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->params, (std::array<double, 6>{0, 0, 0, 0, 0, 0}));

    // The second argument asks for the inverse. Without rotation that simply negates the shift,
    // +10 becoming -10.
    auto inv = matrix_to_rigid({1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, true);
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->translation, (Vec3{-10, 0, 0}));

    // A quarter turn about z: the x axis maps to y, so the third angle must be +π/2, not -π/2. The
    // translation is unaffected and is compared exactly.
    auto rz = matrix_to_rigid({0, -1, 0, 5, 1, 0, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1}, false);
    ASSERT_TRUE(rz);
    EXPECT_NEAR(rz->params[2], std::numbers::pi / 2, 1e-12);
    EXPECT_EQ(rz->translation, (Vec3{5, 6, 7}));

    // At a middle angle of π/2 the first and third angles turn about the same line and cannot be
    // told apart. The expected choice for this matrix is zero for both, not an arbitrary pair that
    // cancels out.
    auto ry = matrix_to_rigid({0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1}, false);
    ASSERT_TRUE(ry);
    EXPECT_NEAR(ry->params[0], 0.0, 1e-12);
    EXPECT_NEAR(ry->params[1], std::numbers::pi / 2, 1e-12);
    EXPECT_NEAR(ry->params[2], 0.0, 1e-12);

    // Together these matrices need two separate tests to be refused. The reflection has orthogonal
    // unit axes but determinant -1, while the shear has determinant 1 but axes that are not
    // perpendicular, their dot product being 0.3.
    EXPECT_FALSE(matrix_to_rigid({1.01, 0, 0, 0, 0, 1.01, 0, 0, 0, 0, 1.01, 0, 0, 0, 0, 1}, false));  // scale
    EXPECT_FALSE(matrix_to_rigid({-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, false));        // reflection
    EXPECT_FALSE(matrix_to_rigid({1, 0.3, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, false));       // shear
    // Comparisons with NaN are false, so a check written as "error greater than tolerance" would
    // let this one through.
    EXPECT_FALSE(matrix_to_rigid({std::nan(""), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, false));
}

// Random rigid matrices are reproduced at random points within 1e-6 mm, and the inverted
// transform undoes the matrix.
TEST(ExtrasMatrixToRigid, RandomRigidMatrices) {
    // The seed is fixed, so a failure at a given i comes back when the same build is run again.
    // The middle angle stays within ±1.55, just short of π/2 ≈ 1.5708, where the other two angles
    // stop being distinct.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi), half(-1.55, 1.55), mm(-200, 200);
    for (int i = 0; i < 1000; ++i) {
        const M16 m = rigid_matrix(angle(rng), half(rng), angle(rng), {mm(rng), mm(rng), mm(rng)});
        auto fwd = matrix_to_rigid(m, false);
        auto inv = matrix_to_rigid(m, true);
        ASSERT_TRUE(fwd) << i;
        ASSERT_TRUE(inv) << i;
        for (int k = 0; k < 4; ++k) {
            const Vec3 p{mm(rng), mm(rng), mm(rng)};
            // The results are compared through the points they move and not through their angles,
            // since different angle triples can describe the same rotation.
            ASSERT_LE((apply(*fwd, p) - apply(m, p)).length(), 1e-6) << i;
            // A point sent through the matrix and then through the inverted transform has to come
            // back to where it started.
            ASSERT_LE((apply(*inv, apply(m, p)) - p).length(), 1e-6) << i;
        }
    }
}

// ---- planar images ------------------------------------------------------------------------------

struct PlanarSpec {
    // Without a value the Modality element is left out, and the loader is then expected to report
    // DX.
    std::optional<std::string> modality = "DX";
    const char* photometric = "MONOCHROME2";
    int rows = 1;
    int cols = 2;
    // One word per pixel, row by row, and for several frames one frame after another: the count
    // should be rows × cols × frames. The defaults give one row of two pixels.
    std::vector<uint16_t> words{0, 100};
    std::vector<std::pair<DcmTagKey, std::string>> texts;  // further elements, as DS/CS/LO text
    std::optional<std::string> frames;
};

std::filesystem::path write_planar(const TempDir& dir, const std::string& name, const PlanarSpec& s) {
    auto ds = new_dataset();
    // An empty modality compares unequal to "RTIMAGE", so it takes the X-ray class too. The same
    // choice is repeated for save below, and the two have to agree.
    put_str(*ds, DCM_SOPClassUID, Vr::UI,
            s.modality == "RTIMAGE" ? UID_RTImageStorage : UID_DigitalXRayImageStorageForPresentation);
    if (s.modality) put_str(*ds, DCM_Modality, Vr::CS, *s.modality);
    put_us(*ds, DCM_SamplesPerPixel, 1);
    put_str(*ds, DCM_PhotometricInterpretation, Vr::CS, s.photometric);
    put_us(*ds, DCM_Rows, static_cast<uint16_t>(s.rows));
    put_us(*ds, DCM_Columns, static_cast<uint16_t>(s.cols));
    // Unsigned 16-bit samples using all bits, which is what the uint16_t words need to be read
    // back unchanged.
    put_us(*ds, DCM_BitsAllocated, 16);
    put_us(*ds, DCM_BitsStored, 16);
    put_us(*ds, DCM_HighBit, 15);
    put_us(*ds, DCM_PixelRepresentation, 0);
    if (s.frames) put_str(*ds, DCM_NumberOfFrames, Vr::IS, *s.frames);
    for (const auto& [tag, value] : s.texts) {
        // Building the DcmTag from the key looks up its value representation in the DICOM
        // dictionary, so a spec names just the tag and its text.
        DcmTag t(tag);
        ds->putAndInsertString(t, value.c_str());
    }
    // The length is a count of 16-bit words, not of bytes.
    ds->putAndInsertUint16Array(DcmTag(DCM_PixelData, EVR_OW), s.words.data(),
                                static_cast<unsigned long>(s.words.size()));
    const auto path = dir / name;
    save(std::move(ds), path,
         s.modality == "RTIMAGE" ? UID_RTImageStorage : UID_DigitalXRayImageStorageForPresentation);
    return path;
}

using Details = std::vector<std::pair<std::string, std::string>>;

TEST(ExtrasLoadPlanar, WindowInversionAndSpacing) {
    TempDir dir;
    PlanarSpec mono1;
    mono1.photometric = "MONOCHROME1";
    mono1.texts = {{DCM_WindowCenter, "10"}, {DCM_WindowWidth, "20"}, {DCM_PixelSpacing, "0.2\\0.1"}};
    auto img = load_planar(write_planar(dir, "portal.dcm", mono1));
    ASSERT_TRUE(img) << error_text(img);
    EXPECT_EQ(img->pixels, (std::vector<float>{0, 100}));  // as stored; a display inverts them
    EXPECT_EQ(img->window_center, 10.0f);                 // the file's window, on the stored values
    EXPECT_EQ(img->window_width, 20.0f);
    EXPECT_EQ(img->min_value, 0.0f);
    EXPECT_EQ(img->max_value, 100.0f);
    EXPECT_EQ(img->label, "portal");
    // Pixel Spacing lists the distance between rows first, 0.2\0.1, whereas the loaded spacing
    // puts the column direction first. The Size text follows the same order: 2×1 is columns by
    // rows.
    EXPECT_EQ(img->spacing, (std::array<double, 2>{0.1, 0.2}));
    EXPECT_TRUE(img->monochrome1);
    EXPECT_EQ(img->details, (Details{{"Grey", "MONOCHROME1: the lowest value shown white, the values as stored"},
                                     {"Size", "2×1 px · 0.10/0.20 mm"}}));

    struct Case {
        std::vector<std::pair<DcmTagKey, std::string>> texts;
        std::vector<uint16_t> words;
        float centre, width;
    };
    // The file's window is taken only when it has a centre and a positive width. Otherwise it
    // spans the value range: 0 to 100 gives centre 50, width 100. A constant image of 7 has range
    // 0, and the width becomes 1. The last case shows that the range is taken after rescaling: 2 ×
    // 0 - 5 = -5 and 2 × 100 - 5 = 195 give centre 95, width 200.
    const std::vector<Case> windows{
        {{{DCM_WindowCenter, "10"}, {DCM_WindowWidth, "20"}}, {0, 100}, 10, 20},
        {{{DCM_WindowCenter, "10"}, {DCM_WindowWidth, "0"}}, {0, 100}, 50, 100},
        {{{DCM_WindowCenter, "10"}}, {0, 100}, 50, 100},
        {{}, {7, 7}, 7, 1},
        {{{DCM_RescaleSlope, "2"}, {DCM_RescaleIntercept, "-5"}}, {0, 100}, 95, 200},
    };
    for (std::size_t i = 0; i < windows.size(); ++i) {
        PlanarSpec s;
        s.texts = windows[i].texts;
        s.words = windows[i].words;
        auto w = load_planar(write_planar(dir, "w" + std::to_string(i) + ".dcm", s));
        ASSERT_TRUE(w) << error_text(w);
        EXPECT_EQ(w->window_center, windows[i].centre) << i;
        EXPECT_EQ(w->window_width, windows[i].width) << i;
    }
}

TEST(ExtrasLoadPlanar, DetailsAndLabels) {
    TempDir dir;
    PlanarSpec rt;
    rt.modality = "RTIMAGE";
    // Image Plane Pixel Spacing is present but has one value instead of two. The loader is
    // expected to settle for 1 × 1 and not go on to the valid Pixel Spacing next to it.
    rt.texts = {{DCM_ImagePlanePixelSpacing, "0.5"},
                {DCM_PixelSpacing, "0.2\\0.1"},
                {DCM_GantryAngle, "90"},
                {DCM_RTImageSID, "1500"},
                {DCM_RadiationMachineName, "LINAC 1"},
                {DCM_StudyDate, "20240102"},
                {DCM_SeriesDescription, "Portal"}};
    auto img = load_planar(write_planar(dir, "rt.dcm", rt));
    ASSERT_TRUE(img) << error_text(img);
    EXPECT_EQ(img->label, "Portal");
    EXPECT_EQ(img->spacing, (std::array<double, 2>{1, 1}));  // one value does not fall through
    // The whole list is compared, so the order of the entries counts as well as their text,
    // including the one decimal of the gantry angle.
    EXPECT_EQ(img->details, (Details{{"Date", "20240102"},
                                     {"Machine", "LINAC 1"},
                                     {"Gantry", "90.0°"},
                                     {"SID", "1500 mm"},
                                     {"Size", "2×1 px · 1.00/1.00 mm"}}));

    PlanarSpec dx;
    dx.modality.reset();
    // Content Date and Study Date differ, so the expected 20230405 shows that the content date
    // goes first. The spacing comes from Imager Pixel Spacing, as no other is given.
    dx.texts = {{DCM_ContentDate, "20230405"},
                {DCM_StudyDate, "20000101"},
                {DCM_BodyPartExamined, "CHEST"},
                {DCM_KVP, "120"},
                {DCM_ImagerPixelSpacing, "0.3\\0.4"}};
    img = load_planar(write_planar(dir, "dx.dcm", dx));
    ASSERT_TRUE(img) << error_text(img);
    EXPECT_EQ(img->modality, "DX");
    EXPECT_EQ(
        img->details,
        (Details{{"Date", "20230405"}, {"Body part", "CHEST"}, {"KVP", "120"}, {"Size", "2×1 px · 0.40/0.30 mm"}}));

    PlanarSpec two;
    // Two frames of two pixels each, hence four words. The pixel data is consistent, so the
    // refusal comes from the frame count.
    two.frames = "2";
    two.words = {1, 2, 3, 4};
    const auto path = write_planar(dir, "two.dcm", two);
    EXPECT_EQ(error_text(load_planar(path)), "multi-frame planar image not supported: " + path.string());
    const auto missing = dir / "none.dcm";
    EXPECT_EQ(error_text(load_planar(missing)).rfind("open planar image " + missing.string() + ": ", 0), 0u);
}

TEST(ExtrasLoadPlanar, RealDx) {
    auto img = load_planar(real_data("highdicom-seg-dx/dx_image.dcm"));
    ASSERT_TRUE(img) << error_text(img);
    EXPECT_EQ(img->rows, 169u);
    EXPECT_EQ(img->cols, 211u);
    EXPECT_EQ(img->min_value, 5.0f);
    EXPECT_EQ(img->max_value, 255.0f);
    // MONOCHROME1: the values and the file's window (128, 256) as stored; a display inverts.
    EXPECT_TRUE(img->monochrome1);
    EXPECT_EQ(img->window_center, 128.0f);
    EXPECT_EQ(img->window_width, 256.0f);
    double sum = 0;
    for (float v : img->pixels) sum += v;
    // The sum covers 169 × 211 = 35,659 pixels, so a change to any part of the image, such as an
    // inversion, would be likely to show here.
    EXPECT_EQ(sum, 5913505.0);  // the stored sum
    // front and back are undefined on an empty vector, so this has to stop the test.
    ASSERT_FALSE(img->details.empty());
    EXPECT_EQ(img->details.front().first, "Date");
    EXPECT_EQ(img->details.back(), (std::pair<std::string, std::string>{"Size", "211×169 px · 1.20/1.20 mm"}));
}

TEST(ExtrasLoadPlanar, Phantom) {
    // The generator is run again with default parameters to get the expected pixels, so the
    // phantom files must have been made with those same defaults.
    const auto words = gen_test_data::projection(gen_test_data::GenParams{});
    auto dx = load_planar(testing::phantom() / "DX_synth.dcm");
    ASSERT_TRUE(dx) << error_text(dx);
    EXPECT_EQ(dx->label, "Synthetic DX AP");
    ASSERT_EQ(dx->pixels.size(), words.size());
    for (std::size_t i = 0; i < words.size(); ++i) ASSERT_EQ(dx->pixels[i], static_cast<float>(words[i])) << i;
    EXPECT_EQ(dx->window_center, 1500.0f);
    EXPECT_EQ(dx->window_width, 3000.0f);
    // 190 / 512 = 0.37109375 is written as 0.371094, which is off by 2.5e-7 and needs the
    // tolerance. The 0.2 of the other direction survives unrounded.
    EXPECT_NEAR(dx->spacing[0], 190.0 / 512.0, 1e-6);  // DS keeps six decimals
    EXPECT_DOUBLE_EQ(dx->spacing[1], 0.2);
    EXPECT_EQ(dx->details[1], (std::pair<std::string, std::string>{"Body part", "ABDOMEN"}));

    auto ri = load_planar(testing::phantom() / "RI_synth.dcm");
    ASSERT_TRUE(ri) << error_text(ri);
    EXPECT_EQ(ri->label, "DRR_G000");
    // Both phantom files carry the same projection, so the RT image is checked against the X-ray
    // image already compared above.
    EXPECT_EQ(ri->pixels, dx->pixels);
    const Details want{{"Machine", "SYNTH-PBS"},
                       {"Gantry", "0.0°"},
                       {"SAD", "2000 mm"},
                       {"SID", "1500 mm"},
                       {"Description", "Synthetic DRR, gantry 0"}};
    // The first and last entries are left out of the comparison; the size check accounts for them
    // and keeps the iterator range below valid.
    ASSERT_EQ(ri->details.size(), want.size() + 2);
    EXPECT_EQ(Details(ri->details.begin() + 1, ri->details.end() - 1), want);
}

// ---- treatment records --------------------------------------------------------------------------

struct BeamSpec {
    // Unset fields leave their element out of the beam item, which is how the tests provoke the
    // loader's fallbacks. The text fields are passed on as they are, so a value that is not a
    // number can be written too.
    std::optional<int> number;
    const char* name = nullptr;
    const char* fraction = nullptr;
    const char* date = nullptr;
    const char* delivered = nullptr;
};

ItemPtr record_beam(const BeamSpec& b) {
    auto it = new_item();
    if (b.number) put_is(*it, DCM_ReferencedBeamNumber, *b.number);
    if (b.name) put_str(*it, DCM_BeamName, Vr::LO, b.name);
    if (b.fraction) put_str(*it, DCM_CurrentFractionNumber, Vr::IS, b.fraction);
    if (b.date) put_str(*it, DCM_TreatmentDate, Vr::DA, b.date);
    if (b.delivered) put_str(*it, DCM_DeliveredPrimaryMeterset, Vr::DS, b.delivered);
    // Written for each beam, independent of the spec.
    put_str(*it, DCM_TreatmentTerminationStatus, Vr::CS, "NORMAL");
    return it;
}

// Takes specs rather than finished items because the elements of an initializer_list are const and
// cannot be moved out.
std::vector<ItemPtr> beams_of(std::initializer_list<BeamSpec> specs) {
    std::vector<ItemPtr> out;
    for (const auto& b : specs) out.push_back(record_beam(b));
    return out;
}

TEST(ExtrasLoadRecord, SequencesDatesAndFractions) {
    TempDir dir;
    auto ds = new_dataset();
    put_str(*ds, DCM_TreatmentMachineName, Vr::SH, "LINAC");
    // Each beam lacks something different. The record itself has no date, so the first beam with
    // one supplies 20240301; the fraction likewise comes from the first beam that has it, 4 and
    // not 9.
    put_seq(*ds, DCM_TreatmentSessionIonBeamSequence,
            beams_of({{1, "A", nullptr, nullptr, "12.5"},
                      {std::nullopt, nullptr, nullptr, "20240301", "abc"},
                      {3, "C", "4", "20240302", nullptr},
                      {4, "D", "9", nullptr, nullptr}}));
    // A photon beam beside the ion beams. Four beams and the ion flag in the result show that it
    // is neither chosen nor appended.
    put_seq(*ds, DCM_TreatmentSessionBeamSequence, beams_of({{7, "photon"}}));
    save(std::move(ds), dir / "fx12.2024.dcm", UID_RTBeamsTreatmentRecordStorage);
    auto rec = load_record(dir / "fx12.2024.dcm");
    ASSERT_TRUE(rec) << error_text(rec);
    EXPECT_TRUE(rec->ion);
    // Only the last extension is removed, so the dot inside the name stays.
    EXPECT_EQ(rec->label, "fx12.2024");
    EXPECT_EQ(rec->machine, "LINAC");
    EXPECT_EQ(rec->date, "20240301");
    EXPECT_EQ(rec->fraction, 4);
    ASSERT_EQ(rec->beams.size(), 4u);
    EXPECT_EQ(rec->beams[0].delivered_meterset, 12.5);
    EXPECT_EQ(rec->beams[0].termination_status, "NORMAL");
    // A missing beam number becomes -1, and a missing name is built from that number.
    EXPECT_EQ(rec->beams[1].number, -1);
    EXPECT_EQ(rec->beams[1].name, "Beam -1");
    // The text "abc" is no number, so the meterset counts as absent instead of becoming zero.
    EXPECT_FALSE(rec->beams[1].delivered_meterset);
    EXPECT_FALSE(rec->beams[1].specified_meterset);

    auto empty_ion = new_dataset();
    put_str(*empty_ion, DCM_TreatmentDate, Vr::DA, "20200101");
    // The ion sequence is empty while the photon sequence has two beams. The expected error shows
    // that the loader does not fall back to the photon beams in this case.
    put_seq(*empty_ion, DCM_TreatmentSessionIonBeamSequence, {});
    put_seq(*empty_ion, DCM_TreatmentSessionBeamSequence, beams_of({{1, "A", "2"}, {2, "B", "3"}}));
    save(std::move(empty_ion), dir / "fx12.dcm", UID_RTBeamsTreatmentRecordStorage);
    EXPECT_EQ(error_text(load_record(dir / "fx12.dcm")), "RTRECORD contains no treatment session beams");

    auto photon = new_dataset();
    put_str(*photon, DCM_TreatmentDate, Vr::DA, "20200101");
    // The first beam's date, 20210101, differs from the record's 20200101; the record's own date
    // has to win. The first beam's fraction, 2, is used again.
    put_seq(*photon, DCM_TreatmentSessionBeamSequence, beams_of({{1, "A", "2", "20210101"}, {2, "B", "3"}}));
    save(std::move(photon), dir / "photon.dcm", UID_RTBeamsTreatmentRecordStorage);
    rec = load_record(dir / "photon.dcm");
    ASSERT_TRUE(rec) << error_text(rec);
    EXPECT_FALSE(rec->ion);
    EXPECT_EQ(rec->date, "20200101");
    EXPECT_EQ(rec->fraction, 2);

    const auto missing = dir / "none.dcm";
    EXPECT_EQ(error_text(load_record(missing)).rfind("open RTRECORD " + missing.string() + ": ", 0), 0u);
}

TEST(ExtrasLoadRecord, Phantom) {
    auto rec = load_record(testing::phantom() / "RT_record_synth.dcm");
    ASSERT_TRUE(rec) << error_text(rec);
    EXPECT_TRUE(rec->ion);
    EXPECT_EQ(rec->label, "RT_record_synth");
    EXPECT_EQ(rec->machine, "SYNTH-PBS");
    EXPECT_EQ(rec->fraction, 5);
    // Only the length is checked, eight digits for year, month and day, so the test does not
    // depend on which date the phantom carries.
    EXPECT_EQ(rec->date.size(), 8u);
    ASSERT_EQ(rec->beams.size(), 2u);
    EXPECT_EQ(rec->beams[0].name, "G000");
    EXPECT_EQ(rec->beams[0].specified_meterset, 120.5);
    EXPECT_EQ(rec->beams[0].delivered_meterset, 120.3);
    EXPECT_EQ(rec->beams[1].number, 2);
    EXPECT_EQ(rec->beams[1].verification_status, "VERIFIED");
}

}  // namespace
}  // namespace qrv::extras
