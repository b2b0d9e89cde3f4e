#include "heap_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

// AddressSanitizer brings an allocator of its own that cannot be put under another: in a build
// with it the replacements are left out, heap_counter_works() says so, and nothing is measured.
#if defined(__SANITIZE_ADDRESS__)
#define KALD12_ALLOCATOR_TAKEN
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KALD12_ALLOCATOR_TAKEN
#endif
#endif

namespace {

std::atomic<std::int64_t> allocations{0};

} // namespace

std::int64_t heap_allocations() {
    return allocations.load(std::memory_order_relaxed);
}

bool heap_counter_works() {
#ifdef KALD12_ALLOCATOR_TAKEN
    return false;
#else
    // Through volatile pointers, so that the compiler can neither leave out nor merge the two
    // allocations.
    const std::int64_t before = heap_allocations();
    int* volatile by_new = new int(1);
    delete by_new;
    void* volatile by_malloc = std::malloc(16);
    std::free(by_malloc);
    return heap_allocations() - before == 2;
#endif
}

#ifndef KALD12_ALLOCATOR_TAKEN

// glibc's own allocator under its internal names: the replacements count, then hand over.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

void count_one() {
    allocations.fetch_add(1, std::memory_order_relaxed);
}

void* aligned(std::size_t alignment, std::size_t size) {
    count_one();
    return __libc_memalign(alignment, size);
}

void* new_or_throw(std::size_t size) {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void* aligned_new_or_throw(std::size_t size, std::align_val_t alignment) {
    void* memory = aligned(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

} // namespace

// The C allocation functions.

extern "C" void* malloc(std::size_t size) noexcept {
    count_one();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
    count_one();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size) noexcept {
    count_one();
    return __libc_realloc(pointer, size);
}

extern "C" void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return aligned(alignment, size);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return aligned(alignment, size);
}

extern "C" int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) noexcept {
    void* memory = aligned(alignment, size);
    if (memory == nullptr) {
        return ENOMEM;
    }
    *pointer = memory;
    return 0;
}

extern "C" void free(void* pointer) noexcept {
    __libc_free(pointer);
}

// operator new and delete, on top of the counted malloc, so that each allocation counts once.

void* operator new(std::size_t size) {
    return new_or_throw(size);
}
void* operator new[](std::size_t size) {
    return new_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, alignment);
}

void operator delete(void* pointer) noexcept {
    std::free(pointer);
}
void operator delete[](void* pointer) noexcept {
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t /*size*/) noexcept {
    std::free(pointer);
}
void operator delete[](void* pointer, std::size_t /*size*/) noexcept {
    std::free(pointer);
}
void operator delete(void* pointer, std::align_val_t /*alignment*/) noexcept {
    std::free(pointer);
}
void operator delete[](void* pointer, std::align_val_t /*alignment*/) noexcept {
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
    std::free(pointer);
}
void operator delete[](void* pointer, std::size_t /*size*/,
                       std::align_val_t /*alignment*/) noexcept {
    std::free(pointer);
}

#endif // KALD12_ALLOCATOR_TAKEN
