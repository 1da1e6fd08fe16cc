// The value types of whole-structure editing: the rigid moves and their log, the user axis, the
// Insert form, the Edit section's actions, the Combine dialog and its result, and the derived
// structures' statuses. Plain records; the behaviour lives in the structedit modules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/widgets/item_ref.hpp"
#include "geometry/volume.hpp"
#include "masks/derived.hpp"
#include "masks/structops.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::app::structedit {

using Vec3d = std::array<double, 3>;

// One step of a rigid move: a kind and up to three values (0 where a kind uses fewer).
struct MoveStep {
    enum Kind : std::uint8_t {
        AlongAxis = 0,
        AboutAxis = 1,
        Shift = 2,
        Rotation = 3,
        Scale = 4,
        ToCrosshair = 5,
        Hand = 6
    };
    Kind kind = Shift;
    Vec3d v{0.0, 0.0, 0.0};
};

// Which structure a move or an origin belongs to: its workspace and indices when it was taken,
// and its identity (the set's SOP Instance UID and the ROI Number), which must still hold there.
struct StructKey {
    int ws = 0;
    std::size_t set = 0;
    std::size_t roi = 0;
    std::string set_uid;
    std::int32_t roi_number = -1;
    bool operator==(const StructKey&) const = default;
};

// One entry of the move log.
struct MoveEvent {
    MoveStep step;
    std::string name;
    StructKey key;
    // The contour undo step the move pushed (its serial); 0 when it pushed none.
    std::uint64_t undo = 0;
};

// A structure's contours before its first move.
struct MoveOrigin {
    std::vector<rtstruct::Contour> contours;
    StructKey key;
};

// The user axis of one workspace: two points in voxel coordinates, a first then b.
struct DrawnAxis {
    int ws = 0;
    Vec3d a{0.0, 0.0, 0.0};
    Vec3d b{0.0, 0.0, 0.0};
    // The first point and the unit direction in grid millimetres; nothing when shorter than 1e-6.
    std::optional<std::pair<Vec3d, Vec3d>> line_mm(const Vec3d& spacing) const;
};

// Two patient points in mm, first then second.
struct AxisPoints {
    Vec3d first{0.0, 0.0, 0.0};
    Vec3d second{0.0, 0.0, 0.0};
};

// The texts that sum a structure's moves.
struct MoveSummary {
    std::string relative_to;
    std::string shift_mm;
    std::string rotation_deg;
    std::string scale_pct;
    static MoveSummary of(const std::vector<MoveEvent>& events);
};

// The Insert form.
struct NewRoi {
    std::string name = "New ROI";
    std::string roi_type = "ORGAN";
    std::optional<std::string> message;
    std::optional<ItemRef> limit;
    float low = 200.0f;
    float high = 4000.0f;
    std::array<float, 3> half_mm{20.0f, 20.0f, 20.0f};
    std::array<float, 3> centre_mm{0.0f, 0.0f, 0.0f};
    float dose_pct = 95.0f;
    float dose_gy = 50.0f;
    bool suv = false;
    bool keep_largest = false;
    bool fill_cavities = false;
    bool as_segmentation = false;
    bool dose_absolute = false;
    std::uint8_t kind = 0;   // 0 grey level, 1 shape, 2 dose, 3 field of view
    std::uint8_t shape = 2;  // 0 box, 1 cylinder, 2 sphere, 3 ellipsoid
};

// One action of the Edit section.
struct ContourAct {
    enum Kind : std::uint8_t {
        AcceptInterp,
        SetSnap,
        CopySlice,
        PasteSlice,
        ClearSlice,
        DeleteOne,
        Thin,
        ResolveOverlaps,
        RemoveHoles,
        KeepLargest,
        DropSmall,
        LimitPoints,
        Smooth,
        Move,
        Scale,
        Rotate,
        MoveAlongAxis,
        TurnAboutAxis,
        Back,
        Reset,
        LoadAxis,
        LoadLastAxis,
        SaveAxis,
        SaveLastAxis,
        Piece,
        MoveToCrosshair,
        UpdateDerived,
        EditRecipe,
        Underive,
        SetType,
    };
    Kind kind = AcceptInterp;
    bool flag = false;  // AcceptInterp: all; SetSnap: on; Piece: keep
    std::string text;   // SetType
};

// One operand row of the Combine dialog.
struct CombineRow {
    structops::Margin margin;
    ItemRef item;
    bool per_direction = false;
};

struct CombineDialog {
    std::vector<CombineRow> rows;
    std::string name = "Combined";
    std::string roi_type = "ORGAN";
    std::optional<std::string> note;
    structops::Cleanup cleanup;
    int ws = 0;
    structops::Margin margin;
    bool margin_per_direction = false;
    bool as_structure = false;
    bool keep_recipe = false;
    structops::BoolOp op = structops::BoolOp::Union;
};

// A finished combination, with the lattice it was computed on.
struct CombineResult {
    std::vector<std::uint8_t> mask;
    std::uint64_t voxels = 0;
    double cm3 = 0.0;
    std::uint64_t pieces = 0;
    std::string name;
    std::string roi_type;
    volume::Grid grid;
    std::optional<derived::Derived> expr;
    double seconds = 0.0;
    bool as_structure = false;
    // An RT result's outlines on the axial slices, traced with the job (the mask is then empty).
    std::vector<rtstruct::Contour> contours;
};

// The derived-structure statuses of one workspace's selected structure set.
enum class DerivedStatus : std::uint8_t { UpToDate, NeedsUpdate, Overridden };
struct DerivedCache {
    std::vector<std::optional<DerivedStatus>> states;
    std::uint64_t counter = 0;
    std::size_t set = 0;
    bool built = false;
};

// A finished update of one derived structure.
struct DerivedResult {
    std::vector<std::uint8_t> mask;
    std::string name;
    volume::Grid grid;
    std::size_t set = 0;
    std::size_t roi = 0;
    std::uint64_t fingerprint = 0;
    double cm3 = 0.0;
};

}  // namespace qrv::app::structedit
