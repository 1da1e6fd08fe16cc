// The compute shaders' SPIR-V, compiled at build time (cmake/gpu_shaders.cmake).
#include "nn/gpu_internal.hpp"

namespace qrv::nn::gpu {
namespace {

const std::uint32_t kConv3d[] =
#include <conv3d.spv.inc>  // generated at build time
    ;
const std::uint32_t kConvT3d[] =
#include <convt3d.spv.inc>  // generated at build time
    ;
const std::uint32_t kMeanAxis[] =
#include <mean_axis.spv.inc>  // generated at build time
    ;
const std::uint32_t kBinary[] =
#include <binary.spv.inc>  // generated at build time
    ;
const std::uint32_t kUnary[] =
#include <unary.spv.inc>  // generated at build time
    ;
const std::uint32_t kSum[] =
#include <sum.spv.inc>  // generated at build time
    ;
const std::uint32_t kStridedMatmul[] =
#include <strided_matmul.spv.inc>  // generated at build time
    ;
const std::uint32_t kSoftmaxRows[] =
#include <softmax_rows.spv.inc>  // generated at build time
    ;
const std::uint32_t kGelu[] =
#include <gelu.spv.inc>  // generated at build time
    ;

const std::uint32_t kCopyNd[] =
#include <copy_nd.spv.inc>  // generated at build time
    ;
const std::uint32_t kNormAxis[] =
#include <norm_axis.spv.inc>  // generated at build time
    ;
const std::uint32_t kConv2d[] =
#include <conv2d.spv.inc>  // generated at build time
    ;
const std::uint32_t kConvT2x[] =
#include <convt2x.spv.inc>  // generated at build time
    ;
const std::uint32_t kResize2d[] =
#include <resize2d.spv.inc>  // generated at build time
    ;

}  // namespace

std::span<const std::uint32_t> spirv(Shader s) {
    switch (s) {
        case Shader::Conv3d: return kConv3d;
        case Shader::ConvT3d: return kConvT3d;
        case Shader::MeanAxis: return kMeanAxis;
        case Shader::Binary: return kBinary;
        case Shader::Unary: return kUnary;
        case Shader::Sum: return kSum;
        case Shader::StridedMatmul: return kStridedMatmul;
        case Shader::SoftmaxRows: return kSoftmaxRows;
        case Shader::Gelu: return kGelu;
        case Shader::CopyNd: return kCopyNd;
        case Shader::NormAxis: return kNormAxis;
        case Shader::Conv2d: return kConv2d;
        case Shader::ConvT2x: return kConvT2x;
        case Shader::Resize2d: return kResize2d;
        case Shader::Count: break;
    }
    broken("no such shader");
}

}  // namespace qrv::nn::gpu
