// Reads the ROIs of an RT Structure Set file straight with the toolkit, for tests that need real
// contours without going through a structure-set reader.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <gtest/gtest.h>

#include "dicom/dcmtk_setup.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::testing {

// The ROIs in the order of the ROI Contour Sequence, each with its name and number from the
// Structure Set ROI Sequence and its contours (geometric type and points in file order).
inline std::vector<rtstruct::Roi> read_rois_with_dcmtk(const std::string& path) {
    dcmtk_setup::ensure();
    DcmFileFormat file;
    EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
    DcmDataset* ds = file.getDataset();
    std::map<long, std::string> names;
    DcmSequenceOfItems* rois = nullptr;
    if (ds->findAndGetSequence(DCM_StructureSetROISequence, rois).good() && rois) {
        for (unsigned long i = 0; i < rois->card(); ++i) {
            Sint32 number = 0;
            OFString name;
            rois->getItem(i)->findAndGetSint32(DCM_ROINumber, number);
            rois->getItem(i)->findAndGetOFString(DCM_ROIName, name);
            names[number] = name.c_str();
        }
    }
    std::vector<rtstruct::Roi> out;
    DcmSequenceOfItems* seq = nullptr;
    if (!ds->findAndGetSequence(DCM_ROIContourSequence, seq).good() || !seq) return out;
    for (unsigned long i = 0; i < seq->card(); ++i) {
        DcmItem* item = seq->getItem(i);
        Sint32 ref = 0;
        item->findAndGetSint32(DCM_ReferencedROINumber, ref);
        rtstruct::Roi roi;
        roi.name = names[ref];
        roi.number = ref;
        DcmSequenceOfItems* cs = nullptr;
        if (item->findAndGetSequence(DCM_ContourSequence, cs).good() && cs) {
            for (unsigned long k = 0; k < cs->card(); ++k) {
                DcmElement* data = nullptr;
                if (!cs->getItem(k)->findAndGetElement(DCM_ContourData, data).good() || !data) continue;
                OFVector<Float64> values;
                if (auto* decimal = dynamic_cast<DcmDecimalString*>(data)) decimal->getFloat64Vector(values);
                rtstruct::Contour c;
                OFString type;
                if (cs->getItem(k)->findAndGetOFString(DCM_ContourGeometricType, type).good())
                    c.geometric_type = type.c_str();
                for (std::size_t p = 0; p + 2 < values.size(); p += 3)
                    c.points.push_back({values[p], values[p + 1], values[p + 2]});
                roi.contours.push_back(std::move(c));
            }
        }
        out.push_back(std::move(roi));
    }
    return out;
}

}  // namespace qrv::testing
