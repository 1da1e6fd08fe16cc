// Large buffers (volume blocks) straight from the system, with a small cache of freed ones.
//
// A fresh block costs the kernel a fault and a cleared page for every 4 KiB on its first touch,
// which for a reconstructed series is as much time as reading its files. Blocks freed here are
// therefore kept for the next block of about their size, within firm bounds:
// - at most `kCacheBytes` are held, and never a block larger than that;
// - a held block's pages are handed to the kernel as free-when-needed (MADV_FREE): under memory
//   pressure it takes them back without asking, and a reuse before then costs no fault;
// - a block held longer than `kIdleSeconds` is unmapped at the next take or give;
// - `release()` unmaps everything held (for a caller that knows it is done).
// A fresh block is mapped in whole 2 MiB pages where the kernel's transparent large pages allow it
// and asking cannot stall (see large_blocks.cpp): its first touch then faults once for each 2 MiB.
// Blocks smaller than `kMinBytes` go through operator new as usual, and so does every block in an
// AddressSanitizer build, whose heap checks each block's bounds and every use after its release.
#pragma once

#include <cstddef>
#include <new>

namespace qrv::large_blocks {

inline constexpr std::size_t kMinBytes = std::size_t{4} << 20;
inline constexpr std::size_t kCacheBytes = std::size_t{512} << 20;
inline constexpr double kIdleSeconds = 10.0;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCaching = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kCaching = false;
#else
inline constexpr bool kCaching = true;
#endif
#else
inline constexpr bool kCaching = true;
#endif

// A block of at least `bytes`, aligned for any type; throws std::bad_alloc when the system has
// none.
void* take(std::size_t bytes);
// Gives back a block from take(bytes) with the same `bytes`.
void give(void* block, std::size_t bytes) noexcept;
// Unmaps every held block.
void release() noexcept;
// Bytes held for reuse now.
std::size_t held_bytes() noexcept;

// A standard allocator over take/give.
template <class T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor): allocators convert
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(take(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { give(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace qrv::large_blocks
