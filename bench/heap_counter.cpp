#include "heap_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

#include <benchmark/benchmark.h>

// glibc's own allocator under its internal names: the replacements count, then hand over.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<std::int64_t> allocations{0};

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

std::int64_t heap_allocations() {
    return allocations.load(std::memory_order_relaxed);
}

bool heap_counter_works() {
    const std::int64_t before = heap_allocations();
    int* by_new = new int(1);
    benchmark::DoNotOptimize(by_new);
    delete by_new;
    void* by_malloc = std::malloc(16);
    benchmark::DoNotOptimize(by_malloc);
    std::free(by_malloc);
    return heap_allocations() - before == 2;
}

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

// operator new and delete, on top of the counted malloc.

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
