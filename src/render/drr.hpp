// Digitally reconstructed radiographs: a point source and a flat detector placed around the
// patient as a treatment machine places them, and two independent projectors that integrate the
// CT along every ray, an exact voxel-intersection tracer and a fixed-step trilinear ray cast.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/geometry.hpp"
#include "geometry/volume.hpp"
#include "rt/extras.hpp"

namespace qrv::drr {

using geometry::Vec3;

enum class Engine : std::uint8_t {
    Siddon = 0,   // exact: every voxel's value times the ray's length inside it
    RayCast = 1,  // fixed step, trilinear interpolation
};

// "Siddon (plastimatch)" or "Ray-cast (ITK)".
std::string_view label(Engine engine);
// "Siddon" or "Ray-cast".
std::string_view short_label(Engine engine);

// The settings of one DRR.
struct DrrParams {
    double width_mm = 400.0;   // detector width
    double height_mm = 400.0;  // detector height
    std::size_t cols = 512;
    std::size_t rows = 512;
    double sad_mm = 1000.0;  // source to isocentre
    double sid_mm = 1500.0;  // source to detector plane
    double gantry_deg = 0.0;
    double couch_deg = 0.0;
    Vec3 isocentre{};
    double step_mm = 1.0;  // ray-cast sampling step; the exact tracer ignores it
    float hu_threshold = -800.0f;  // voxels below contribute nothing
    Engine engine = Engine::Siddon;
    bool raw = false;  // integrate voxel values instead of attenuation derived from HU

    // The defaults, with the isocentre at the centre of the volume's voxel box.
    static DrrParams for_volume(const volume::Volume& volume);
};

// The beam frame in patient coordinates (IEC 61217 angles for a supine patient: gantry 0 puts the
// source anterior, gantry 90 on the patient's left; the couch turns the frame about patient y).
struct Geometry {
    Vec3 source;
    Vec3 beam_dir;  // unit, from the source towards the isocentre
    Vec3 detector_centre;
    Vec3 det_u;  // unit, increasing column index
    Vec3 det_v;  // unit, along the detector's height; row 0 lies at the +det_v edge

    // Reads the distances, the angles and the isocentre only; validates nothing.
    static Geometry frame(const DrrParams& params);
};

// One computed DRR: line integrals (μ·mm with attenuation; value·mm in raw mode).
struct DrrImage {
    std::vector<float> pixels;  // cols × rows, row-major; row 0 at the +det_v edge, column 0 at −det_u
    std::size_t cols = 0;
    std::size_t rows = 0;
    std::array<double, 2> pixel_mm{0.0, 0.0};  // width, then height
    double seconds = 0.0;
    float min = 0.0f;
    float max = 0.0f;
    Engine engine = Engine::Siddon;

    // The image as a planar image of the study, with its title, information rows and window.
    // Inverted: every value v becomes (min + max) − v, so high attenuation turns dark.
    extras::PlanarImage to_planar(const DrrParams& params, bool inverted) const;
};

// The contribution per millimetre of one voxel value under the parameters' threshold and model.
float contribution(float value, const DrrParams& params);

// Computes one DRR with the parameters' projector, rows in parallel. Errors: "the detector has no
// pixels", "source-to-axis and source-to-imager distances must be positive", "cancelled". The sink
// is asked for cancellation at the start of every row and once at the end, and told "done" (1.0).
Result<DrrImage> render(const volume::Volume& volume, const DrrParams& params, progress::ProgressSink& sink);

// How far two DRRs of the same geometry differ.
struct DrrComparison {
    float max_abs = 0.0f;   // largest absolute pixel difference
    float mean_abs = 0.0f;  // mean absolute difference
    float rel_mean = 0.0f;  // mean_abs relative to the first image's mean (0 when that mean is 0)
    float pearson = 0.0f;   // correlation of the two images (0 when either is constant)

    // Nothing when the sizes differ or the first image has no pixels.
    static std::optional<DrrComparison> of(const DrrImage& a, const DrrImage& b);
};

// Who and where an RT Image belongs to: the CT a DRR was computed from (every field may be empty).
struct RtImageMeta {
    std::string patient_name;
    std::string patient_id;
    std::string study_instance_uid;  // a new one when empty
    std::string frame_of_reference_uid;
    // The beam frame reads the angles for a head-first supine patient.
    std::string patient_position = "HFS";
};
// Writes the image as an RT Image (a DRR on the plane normal to the beam at the imager distance,
// 16-bit pixels with a rescale that restores the line integrals) through a temporary file renamed
// into place.
Status write_rt_image(const std::filesystem::path& path, const DrrImage& image, const DrrParams& params,
                      const RtImageMeta& meta);

}  // namespace qrv::drr
