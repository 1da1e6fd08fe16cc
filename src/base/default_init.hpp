// Storage that can grow without a zero fill: the one allocator for large buffers whose writer
// overwrites every element anyway (voxel blocks, masks, rasters).
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qrv::base {

// An allocator whose value-less construct leaves the element uninitialised, so that a vector
// can be grown to a large size without a zero fill its writer would overwrite anyway. Every
// other construction (a value, a copy) is the standard one.
template <class T, class A = std::allocator<T>>
struct DefaultInitAllocator : A {
    using A::A;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U, typename std::allocator_traits<A>::template rebind_alloc<U>>;
    };
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::allocator_traits<A>::construct(static_cast<A&>(*this), p, std::forward<Args>(args)...);
    }
};

// A vector whose `resize(n)` leaves new elements unset; write `resize(n, 0)` or `assign(n, 0)`
// where zeros are meant.
template <class T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace qrv::base
