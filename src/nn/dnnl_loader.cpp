// oneDNN, opened on the first network call instead of at every start. The library is the
// largest a program maps (40 MB, with GNU OpenMP and the OpenCL loader behind it), and most
// commands and server sessions run no network. These definitions of the entry points the network
// layers call stand in for the library's own; each opens libdnnl.so.2 on its first call and
// forwards to it. Every one is declared by the library's header, so a signature that drifts from
// the installed version does not compile. A library that cannot be opened is a broken install: a
// broken invariant, which guarded work turns into an error value.
#include <dlfcn.h>
#include <oneapi/dnnl/dnnl.h>

#include <string>

#include "nn/invariant.hpp"

namespace qrv::nn {
namespace {

void* library() {
    static void* const lib = [] {
        // Its OpenMP takes the wait policy each program sets at its start (base/wait_policy.hpp);
        // nothing here changes the environment while other threads may read it.
        void* h = ::dlopen("libdnnl.so.2", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) broken_invariant(std::string("oneDNN could not be opened: ") + ::dlerror());
        return h;
    }();
    return lib;
}

void* symbol(const char* name) {
    void* f = ::dlsym(library(), name);
    if (f == nullptr) broken_invariant(std::string("oneDNN has no ") + name);
    return f;
}

}  // namespace
}  // namespace qrv::nn

#define QRV_DNNL(ret, name, params, args)                                                  \
    ret name params {                                                                      \
        static const auto f = reinterpret_cast<decltype(&::name)>(qrv::nn::symbol(#name)); \
        return f args;                                                                     \
    }

extern "C" {

QRV_DNNL(dnnl_status_t, dnnl_concat_primitive_desc_create,
         (dnnl_primitive_desc_t * concat_primitive_desc, const dnnl_memory_desc_t* dst_desc, int n,
          int concat_dimension, const dnnl_memory_desc_t* src_descs, const_dnnl_primitive_attr_t attr,
          dnnl_engine_t engine),
         (concat_primitive_desc, dst_desc, n, concat_dimension, src_descs, attr, engine))
QRV_DNNL(dnnl_status_t, dnnl_convolution_forward_desc_init,
         (dnnl_convolution_desc_t * conv_desc, dnnl_prop_kind_t prop_kind, dnnl_alg_kind_t alg_kind,
          const dnnl_memory_desc_t* src_desc, const dnnl_memory_desc_t* weights_desc,
          const dnnl_memory_desc_t* bias_desc, const dnnl_memory_desc_t* dst_desc, const dnnl_dims_t strides,
          const dnnl_dims_t padding_l, const dnnl_dims_t padding_r),
         (conv_desc, prop_kind, alg_kind, src_desc, weights_desc, bias_desc, dst_desc, strides, padding_l, padding_r))
QRV_DNNL(dnnl_status_t, dnnl_deconvolution_forward_desc_init,
         (dnnl_deconvolution_desc_t * deconv_desc, dnnl_prop_kind_t prop_kind, dnnl_alg_kind_t alg_kind,
          const dnnl_memory_desc_t* src_desc, const dnnl_memory_desc_t* weights_desc,
          const dnnl_memory_desc_t* bias_desc, const dnnl_memory_desc_t* dst_desc, const dnnl_dims_t strides,
          const dnnl_dims_t padding_l, const dnnl_dims_t padding_r),
         (deconv_desc, prop_kind, alg_kind, src_desc, weights_desc, bias_desc, dst_desc, strides, padding_l, padding_r))
QRV_DNNL(dnnl_status_t, dnnl_engine_create, (dnnl_engine_t * engine, dnnl_engine_kind_t kind, size_t index),
         (engine, kind, index))
QRV_DNNL(dnnl_status_t, dnnl_engine_destroy, (dnnl_engine_t engine), (engine))
QRV_DNNL(dnnl_cpu_isa_t, dnnl_get_effective_cpu_isa, (void), ())
QRV_DNNL(dnnl_status_t, dnnl_memory_create,
         (dnnl_memory_t * memory, const dnnl_memory_desc_t* memory_desc, dnnl_engine_t engine, void* handle),
         (memory, memory_desc, engine, handle))
QRV_DNNL(int, dnnl_memory_desc_equal, (const dnnl_memory_desc_t* lhs, const dnnl_memory_desc_t* rhs), (lhs, rhs))
QRV_DNNL(size_t, dnnl_memory_desc_get_size, (const dnnl_memory_desc_t* memory_desc), (memory_desc))
QRV_DNNL(dnnl_status_t, dnnl_memory_desc_init_by_tag,
         (dnnl_memory_desc_t * memory_desc, int ndims, const dnnl_dims_t dims, dnnl_data_type_t data_type,
          dnnl_format_tag_t tag),
         (memory_desc, ndims, dims, data_type, tag))
QRV_DNNL(dnnl_status_t, dnnl_memory_destroy, (dnnl_memory_t memory), (memory))
QRV_DNNL(dnnl_status_t, dnnl_memory_get_data_handle, (const_dnnl_memory_t memory, void** handle), (memory, handle))
QRV_DNNL(dnnl_status_t, dnnl_memory_get_engine, (const_dnnl_memory_t memory, dnnl_engine_t* engine), (memory, engine))
QRV_DNNL(dnnl_status_t, dnnl_memory_get_memory_desc,
         (const_dnnl_memory_t memory, const dnnl_memory_desc_t** memory_desc), (memory, memory_desc))
QRV_DNNL(dnnl_status_t, dnnl_primitive_attr_create, (dnnl_primitive_attr_t * attr), (attr))
QRV_DNNL(dnnl_status_t, dnnl_primitive_attr_destroy, (dnnl_primitive_attr_t attr), (attr))
QRV_DNNL(dnnl_status_t, dnnl_primitive_create,
         (dnnl_primitive_t * primitive, const_dnnl_primitive_desc_t primitive_desc), (primitive, primitive_desc))
QRV_DNNL(dnnl_status_t, dnnl_primitive_desc_destroy, (dnnl_primitive_desc_t primitive_desc), (primitive_desc))
QRV_DNNL(dnnl_status_t, dnnl_primitive_desc_iterator_create,
         (dnnl_primitive_desc_iterator_t * iterator, const_dnnl_op_desc_t op_desc, const_dnnl_primitive_attr_t attr,
          dnnl_engine_t engine, const_dnnl_primitive_desc_t hint_forward_primitive_desc),
         (iterator, op_desc, attr, engine, hint_forward_primitive_desc))
QRV_DNNL(dnnl_status_t, dnnl_primitive_desc_iterator_destroy, (dnnl_primitive_desc_iterator_t iterator), (iterator))
QRV_DNNL(dnnl_primitive_desc_t, dnnl_primitive_desc_iterator_fetch, (const_dnnl_primitive_desc_iterator_t iterator),
         (iterator))
QRV_DNNL(dnnl_status_t, dnnl_primitive_desc_query,
         (const_dnnl_primitive_desc_t primitive_desc, dnnl_query_t what, int index, void* result),
         (primitive_desc, what, index, result))
QRV_DNNL(const dnnl_memory_desc_t*, dnnl_primitive_desc_query_md,
         (const_dnnl_primitive_desc_t primitive_desc, dnnl_query_t what, int index), (primitive_desc, what, index))
QRV_DNNL(dnnl_status_t, dnnl_primitive_destroy, (dnnl_primitive_t primitive), (primitive))
QRV_DNNL(dnnl_status_t, dnnl_primitive_execute,
         (const_dnnl_primitive_t primitive, dnnl_stream_t stream, int nargs, const dnnl_exec_arg_t* args),
         (primitive, stream, nargs, args))
QRV_DNNL(dnnl_status_t, dnnl_reorder_primitive_desc_create,
         (dnnl_primitive_desc_t * reorder_primitive_desc, const dnnl_memory_desc_t* src_desc, dnnl_engine_t src_engine,
          const dnnl_memory_desc_t* dst_desc, dnnl_engine_t dst_engine, const_dnnl_primitive_attr_t attr),
         (reorder_primitive_desc, src_desc, src_engine, dst_desc, dst_engine, attr))
QRV_DNNL(dnnl_status_t, dnnl_sgemm,
         (char transa, char transb, dnnl_dim_t M, dnnl_dim_t N, dnnl_dim_t K, float alpha, const float* A,
          dnnl_dim_t lda, const float* B, dnnl_dim_t ldb, float beta, float* C, dnnl_dim_t ldc),
         (transa, transb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc))
QRV_DNNL(dnnl_status_t, dnnl_stream_create, (dnnl_stream_t * stream, dnnl_engine_t engine, unsigned flags),
         (stream, engine, flags))
QRV_DNNL(dnnl_status_t, dnnl_stream_destroy, (dnnl_stream_t stream), (stream))
QRV_DNNL(dnnl_status_t, dnnl_stream_wait, (dnnl_stream_t stream), (stream))
QRV_DNNL(const dnnl_version_t*, dnnl_version, (void), ())

// GNU OpenMP, which the library runs on and opens with it: the thread count of parallel regions
// started on this thread. Nothing to set while the library cannot be opened (its next call says so).
void omp_set_num_threads(int threads) noexcept {
    using Set = void (*)(int);
    static const Set set = [] {
        try {
            return reinterpret_cast<Set>(::dlsym(qrv::nn::library(), "omp_set_num_threads"));
        } catch (...) {
            return Set{};
        }
    }();
    if (set != nullptr) set(threads);
}

}  // extern "C"
