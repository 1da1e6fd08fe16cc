#include "base/large_blocks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qrv::large_blocks {
namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    void* block;
    std::size_t length;
    Clock::time_point since;
};

std::size_t page_rounded(std::size_t bytes) {
    static const std::size_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    if (bytes > static_cast<std::size_t>(-1) - page) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
}

// The mapped length of every block handed out, and the blocks held for reuse, oldest first.
// Blocks leave the cache under its lock (unmapping is quick next to the faults it saves), so
// giving back never needs memory of its own.
class Cache {
public:
    void* take(std::size_t length) {
        {
            std::lock_guard lock(mutex_);
            expire(Clock::now());
            // The smallest held block that fits without wasting more than an eighth of it.
            std::size_t best = held_.size();
            for (std::size_t i = 0; i < held_.size(); ++i)
                if (held_[i].length >= length && held_[i].length - length <= held_[i].length / 8 &&
                    (best == held_.size() || held_[i].length < held_[best].length))
                    best = i;
            if (best < held_.size()) {
                const Held h = held_[best];
                live_.emplace(h.block, h.length);  // may throw: the block is still held then
                held_bytes_ -= h.length;
                held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(best));
                return h.block;
            }
        }
        void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        try {
            std::lock_guard lock(mutex_);
            live_.emplace(block, length);
        } catch (...) {
            ::munmap(block, length);
            throw;
        }
        return block;
    }

    void give(void* block) noexcept {
        std::lock_guard lock(mutex_);
        const auto it = live_.find(block);
        if (it == live_.end()) return;  // not from here: nothing sound to do with it
        const std::size_t length = it->second;
        live_.erase(it);
        const auto now = Clock::now();
        expire(now);
        // Kept only where the kernel may take the pages back when it needs them.
        bool keep = length <= kCacheBytes && ::madvise(block, length, MADV_FREE) == 0;
        if (keep) {
            try {
                held_.push_back({block, length, now});
                held_bytes_ += length;
            } catch (...) {
                keep = false;
            }
        }
        if (!keep) ::munmap(block, length);
        while (held_bytes_ > kCacheBytes) drop_oldest();
    }

    void release() noexcept {
        std::lock_guard lock(mutex_);
        while (!held_.empty()) drop_oldest();
    }

    std::size_t held() noexcept {
        std::lock_guard lock(mutex_);
        return held_bytes_;
    }

private:
    void drop_oldest() noexcept {
        ::munmap(held_.front().block, held_.front().length);
        held_bytes_ -= held_.front().length;
        held_.erase(held_.begin());
    }

    // Unmaps the blocks held longer than the idle limit.
    void expire(Clock::time_point now) noexcept {
        const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kIdleSeconds));
        while (!held_.empty() && now - held_.front().since > limit) drop_oldest();
    }

    std::mutex mutex_;
    std::unordered_map<void*, std::size_t> live_;
    std::vector<Held> held_;
    std::size_t held_bytes_ = 0;
};

Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: blocks may be given back during exit
    return *c;
}

}  // namespace

void* take(std::size_t bytes) {
    if (!kCaching || bytes < kMinBytes) return ::operator new(bytes);
    return cache().take(page_rounded(bytes));
}

void give(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (!kCaching || bytes < kMinBytes) {
        ::operator delete(block);
        return;
    }
    cache().give(block);
}

void release() noexcept { cache().release(); }

std::size_t held_bytes() noexcept { return cache().held(); }

}  // namespace qrv::large_blocks
