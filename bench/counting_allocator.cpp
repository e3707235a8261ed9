/*
 * Replaces the program's global operator new and delete with versions over malloc and free that
 * keep two running figures. Each form of new here goes through allocate and each form of delete
 * through release, so a block reaching release has its size in front of it.
 */
#include "counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> allocationCount{0};
std::atomic<std::size_t> liveByteCount{0};

// Each block carries its size in front, so that delete can count it off.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t size) {
    // The header is a whole max_align_t alignment wide, so the pointer handed out stays as aligned
    // as malloc's own.
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!block) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    ++allocationCount;
    liveByteCount += size;
    return block + kHeader;
}

void release(void* pointer) noexcept {
    if (!pointer) return;
    auto* block = static_cast<unsigned char*>(pointer) - kHeader;
    liveByteCount -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

}  // namespace

namespace benchsupport {

std::size_t allocations() { return allocationCount; }
std::size_t liveBytes() { return liveByteCount; }

}  // namespace benchsupport

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
