#include "base/large_blocks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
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

constexpr std::size_t kLargePage = std::size_t{2} << 20;

std::size_t page_rounded(std::size_t bytes) {
    static const std::size_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    if (bytes > static_cast<std::size_t>(-1) - page) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
}

// The kernel's setting for transparent large pages, read once per process: whether it backs a
// region in 2 MiB pages always, only a region that asks (madvise), or never.
enum class LargePages { Never, Madvise, Always };

// The bracketed word of a setting file such as "always [madvise] never", or "" when unreadable.
std::string chosen_word(const char* path) {
    std::FILE* f = std::fopen(path, "re");
    if (!f) return {};
    char text[128] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const std::string_view s(text, n);
    const std::size_t open = s.find('[');
    const std::size_t close = s.find(']', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    return std::string(s.substr(open + 1, close - open - 1));
}

LargePages large_pages_setting() {
    static const LargePages setting = [] {
        const std::string word = chosen_word("/sys/kernel/mm/transparent_hugepage/enabled");
        if (word == "always") return LargePages::Always;
        if (word == "madvise") return LargePages::Madvise;
        return LargePages::Never;
    }();
    return setting;
}

// Whether asking for large pages is free of stalls: where the kernel compacts memory on the spot
// for a region that asks (defrag "always", "madvise" or "defer+madvise"), a fault in a fragmented
// machine can wait for a second or more, far longer than the small pages would have cost.
bool defrag_never_stalls() {
    static const bool ok = [] {
        const std::string word = chosen_word("/sys/kernel/mm/transparent_hugepage/defrag");
        return word == "defer" || word == "never";
    }();
    return ok;
}

// Free 2 MiB blocks the page allocator holds now (from /proc/buddyinfo: per zone, the free blocks
// of each order from 4 KiB pages up), or 0 when it cannot be read.
std::uint64_t free_large_blocks() {
    std::FILE* f = std::fopen("/proc/buddyinfo", "re");
    if (!f) return 0;
    char text[8192] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::uint64_t blocks = 0;
    std::string_view rest(text, n);
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        const std::size_t zone = line.find("zone");
        if (zone == std::string_view::npos) continue;
        line.remove_prefix(zone + 4);
        // The zone's name, then one count per order.
        int order = -1;
        while (!line.empty()) {
            const std::size_t b = line.find_first_not_of(' ');
            if (b == std::string_view::npos) break;
            line.remove_prefix(b);
            const std::size_t e = std::min(line.find(' '), line.size());
            const std::string_view word = line.substr(0, e);
            line.remove_prefix(e);
            if (order >= 0) {
                std::uint64_t count = 0;
                for (char c : word)
                    if (c >= '0' && c <= '9') count = std::min<std::uint64_t>(count * 10 + (c - '0'), 1u << 30);
                if (order >= 9 && order < 20) blocks += count << (order - 9);
            }
            ++order;
        }
    }
    return blocks;
}

// Whether a fresh block of `length` bytes is mapped in whole large pages: where the kernel gives
// them at all, and where asking cannot stall (the kernel would not compact for it, or the page
// allocator holds at least twice the block in free large blocks).
bool in_large_pages(std::size_t length) {
    switch (large_pages_setting()) {
        case LargePages::Never: return false;
        case LargePages::Always: return true;
        case LargePages::Madvise: return defrag_never_stalls() || free_large_blocks() >= 2 * (length / kLargePage + 1);
    }
    return false;
}

// A fresh mapping of at least `length` bytes (page-rounded); `length` becomes its mapped length.
// A block in large pages starts on a 2 MiB boundary and ends on one, so that every page of it,
// the last one included, is a large page: its first touch faults in one page for each 2 MiB
// instead of one for each 4 KiB, and the block holds at most 2 MiB it was not asked for.
void* map_fresh(std::size_t& length) {
    if (!in_large_pages(length)) {
        void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return block;
    }
    if (length > static_cast<std::size_t>(-1) - 2 * kLargePage) throw std::bad_alloc();
    const std::size_t whole = (length + kLargePage - 1) / kLargePage * kLargePage;
    // Mapped with room to spare, then trimmed to the aligned part.
    const std::size_t spare = whole + kLargePage;
    void* raw = ::mmap(nullptr, spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto first = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (first + kLargePage - 1) & ~(kLargePage - 1);
    if (aligned > first) ::munmap(raw, aligned - first);
    const std::uintptr_t end = aligned + whole;
    if (first + spare > end) ::munmap(reinterpret_cast<void*>(end), first + spare - end);
    void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    if (large_pages_setting() == LargePages::Madvise) ::madvise(block, whole, MADV_HUGEPAGE);
#endif
    length = whole;
    return block;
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
            // The smallest held block that fits without wasting more than an eighth of it, or
            // than the rounding of a fresh block to whole large pages would.
            std::size_t best = held_.size();
            for (std::size_t i = 0; i < held_.size(); ++i)
                if (held_[i].length >= length &&
                    held_[i].length - length <= std::max(held_[i].length / 8, kLargePage) &&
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
        void* block = map_fresh(length);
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
