// DCMTK's data dictionary as a table made at build time from the installed dictionary files (see
// dcmtk_setup_gen/dictionary.cpp); dcmtk_setup registers it instead of parsing the files at start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv::dcmtk_setup::table {

// One dictionary entry as DCMTK holds it: a tag or a range of tags (group and element from the
// lower to the upper bound), its VR (DcmEVR), name, value multiplicity, version and private
// creator (nullptr for a public tag), and the ranges' odd/even restrictions (DcmDictRangeRestriction).
struct Entry {
    std::uint16_t group, element, upper_group, upper_element;
    int vr;
    const char* name;
    int vm_min, vm_max;
    const char* version;
    const char* private_creator;
    int group_restriction, element_restriction;
};

extern const Entry kEntries[];
extern const std::size_t kEntryCount;

}  // namespace qrv::dcmtk_setup::table
