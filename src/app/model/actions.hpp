// The edits that the data tree, its menus and the keyboard record during a frame and that the end
// of the same frame applies once: tree-row transfers, set and item operations, removals of RT
// objects, 4D-group edits, and the identity of a tree row for focus and renaming.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rt/rtstruct.hpp"

namespace qrv::app {

// A structure set (seg false) or a segmentation series (seg true) of a workspace.
struct SetRef {
    int ws = 0;
    std::size_t index = 0;
    bool seg = false;
    bool operator==(const SetRef&) const = default;
};

struct SetAction {
    struct New {
        int ws = 0;
        bool seg = false;
    };
    struct Remove {
        SetRef set;
    };
    struct Rename {
        SetRef set;
    };
    // Ties the set to another image series of its workspace (an empty UID unties a series).
    struct Connect {
        SetRef set;
        std::string series_uid;
    };
    // Copies a whole set to another workspace; removes it from the source unless `keep`.
    struct Transfer {
        std::uint8_t keep = 1;
        int to = 0;
        SetRef from;
    };
    struct ExportSeg {
        SetRef set;
        std::vector<std::size_t> chosen;
    };
    std::variant<New, Remove, Rename, Connect, Transfer, ExportSeg> v;
};

struct ItemAction {
    // The destination index `kNew` makes a new set there.
    static constexpr std::size_t kNew = std::numeric_limits<std::size_t>::max();
    struct Transfer {
        std::vector<std::size_t> items;
        SetRef from;
        int to = 0;
        std::size_t to_index = kNew;
        bool to_seg = false;
        std::uint8_t keep = 1;  // 0 moves, anything else copies
    };
    // The variants that carry only the chosen items and their set.
    template <int Tag>
    struct Chosen {
        std::vector<std::size_t> items;
        SetRef set;
    };
    using Remove = Chosen<1>;
    struct Rename {
        std::size_t item = 0;
        int ws = 0;
        std::size_t set = 0;
        bool seg = false;
    };
    using Combine = Chosen<3>;
    using Dvh = Chosen<4>;
    using Propagate = Chosen<5>;
    using ExportSeg = Chosen<6>;
    struct CopyToPhases {
        std::vector<std::size_t> items;
        SetRef set;
        std::array<std::uint8_t, 7> options{};
        std::array<std::uint8_t, 2> flags{};  // output kind, keep flag
        int group_ws = 0;
        std::size_t group = 0;
    };
    std::variant<Transfer, Remove, Rename, Combine, Dvh, Propagate, ExportSeg, CopyToPhases> v;
};

// A copy or move (mode 0, 1) of a tree row to another workspace, or its removal (mode 2).
struct TreeAction {
    struct Patient {
        std::string key;  // Patient ID, else patient name, else "?"
    };
    struct Study {
        std::string uid;
    };
    struct Series {
        std::size_t index = 0;
    };
    struct SeriesList {
        std::vector<std::size_t> indices;
    };
    using Row = std::variant<Patient, Study, Series, SeriesList>;
    Row row;
    int from = 0;
    int to = 0;
    std::uint8_t mode = 0;
};

// Edits of a workspace's 4D groups.
struct FourDAction {
    struct AddSeries {
        int ws = 0;
        std::size_t group = 0;
        std::size_t series = 0;
    };
    struct NewGroupFromSeries {
        int ws = 0;
        std::size_t series = 0;
    };
    struct NewGroupFromList {
        std::vector<std::size_t> series;
        int ws = 0;
    };
    struct AddSeriesList {
        std::vector<std::size_t> series;
        int ws = 0;
        std::size_t group = 0;
    };
    struct RemoveMember {
        int ws = 0;
        std::size_t group = 0;
        std::size_t member = 0;
    };
    struct MoveMember {
        int ws = 0;
        std::size_t group = 0;
        std::size_t member = 0;
        int step = 0;
    };
    struct SetRole {
        int ws = 0;
        std::size_t group = 0;
        std::size_t member = 0;
        std::uint8_t role = 0;
    };
    struct Dissolve {
        int ws = 0;
        std::size_t group = 0;
    };
    struct Redetect {
        int ws = 0;
    };
    struct MotionAnalysis {
        int ws = 0;
        std::size_t group = 0;
    };
    std::variant<AddSeries, NewGroupFromSeries, NewGroupFromList, AddSeriesList, RemoveMember, MoveMember, SetRole,
                 Dissolve, Redetect, MotionAnalysis>
        v;
};

// Removal of a dose, plan, planar image, spatial registration or treatment record.
struct ObjectRemoval {
    enum class Kind : std::uint8_t { Dose = 0, Plan = 1, Planar = 2, Registration = 3, Record = 4 };
    int ws = 0;
    std::size_t index = 0;
    Kind kind = Kind::Dose;
};

// The request kept beside a running copy onto the phases of a 4D group.
struct PhasesCopy {
    std::vector<std::size_t> items;
    std::string group_name;
    int source_ws = 0;
    std::size_t source_set = 0;
    bool seg = false;
    std::array<std::uint8_t, 7> options{};
    int group_ws = 0;
    std::array<std::uint8_t, 2> flags{};
    // The identity of the source set and its carried items, taken at the start: a move removes
    // these items when the copy lands, wherever edits meanwhile have put them (or none that is gone).
    std::string set_uid;                     // SOP Instance UID of the structure set or SEG series
    std::vector<std::int32_t> roi_numbers;   // structures: their ROI Numbers
    std::vector<std::string> segment_names;  // segments: their names
};

// One entry of the contour undo list: the structure as it was before an edit.
struct RoiSnapshot {
    int ws = 0;
    std::size_t set = 0;
    std::size_t roi = 0;
    std::optional<rtstruct::Roi> before;  // nothing: the edit added the structure
    // The identity of the structure: its set's SOP Instance UID and its ROI Number. Undo restores
    // only into that structure, wherever removals have moved it since.
    std::string set_uid;
    std::int32_t roi_number = -1;
    std::uint64_t serial = 0;  // numbered in push order, from 1
};

namespace rename {

// The identity of a data-tree row.
struct Patient {
    int ws = 0;
    std::string key;
    bool operator==(const Patient&) const = default;
};
struct Study {
    int ws = 0;
    std::string uid;
    bool operator==(const Study&) const = default;
};
struct Series {
    int ws = 0;
    std::size_t index = 0;
    bool operator==(const Series&) const = default;
};
// A structure set or segmentation series row.
using Set = SetRef;
struct Item {
    std::size_t item = 0;
    int ws = 0;
    std::size_t set = 0;
    bool seg = false;
    bool operator==(const Item&) const = default;
};
// Dose, plan, planar image, spatial registration, treatment record and 4D group rows.
template <int Tag>
struct Indexed {
    int ws = 0;
    std::size_t index = 0;
    bool operator==(const Indexed&) const = default;
};
using Dose = Indexed<5>;
using Plan = Indexed<6>;
using Planar = Indexed<7>;
using Registration = Indexed<8>;
using Record = Indexed<9>;
using Group = Indexed<10>;

using RenameTarget = std::variant<Patient, Study, Series, Set, Item, Dose, Plan, Planar, Registration, Record, Group>;

// The workspace a row belongs to.
int workspace_of(const RenameTarget& t);

// The open rename window.
struct RenameDialog {
    RenameTarget target;
    std::string text;
    bool focus = true;  // the text field takes the keyboard focus on the next frame
};

}  // namespace rename

}  // namespace qrv::app
