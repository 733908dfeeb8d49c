// OpenSSL's allocator, with a stock of the large record buffers.
//
// Freeing a block of more than 64 KiB lets the heap decommit it, and the
// next block of that size faults its pages in again: a 128 KiB buffer costs
// 34 us to take, fill and free against 10 us to fill one already held, a
// 448 KiB one 294 against 20 (Wine's heap; the Windows heap decommits large
// free blocks as well). Sessions take and free these buffers at every burst,
// so a few freed ones wait here for the next session that needs one.
#include "tcp/SslInternal.h"

#include <cstdlib>
#include <cstring>

namespace ssltls {

namespace {

// Each block starts with its size, so a freed one can be told by it.
const size_t kHeader = MEMORY_ALLOCATION_ALIGNMENT;
// Blocks kept of each size: as many sessions as stream at once without
// going to the heap; at most 2.3 MiB in all.
const USHORT kStockDepth = 4;

struct Stock {
    size_t size;
    SLIST_HEADER blocks;  // each entry at the start of a block's user part
};
// Zero is an empty list, so the stocks are ready before any constructor runs.
Stock g_stocks[] = {{kReadAheadBytes, {}}, {kSendBufferBytes, {}}};

Stock* StockFor(size_t size) {
    for (Stock& stock : g_stocks)
        if (stock.size == size) return &stock;
    return nullptr;
}

size_t& SizeOf(char* block) { return *reinterpret_cast<size_t*>(block); }

void* Allocate(size_t size, const char*, int) {
    if (size == 0 || size > static_cast<size_t>(-1) - kHeader) return nullptr;
    if (Stock* stock = StockFor(size)) {
        if (SLIST_ENTRY* entry = InterlockedPopEntrySList(&stock->blocks)) return entry;
    }
    char* block = static_cast<char*>(malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    SizeOf(block) = size;
    return block + kHeader;
}

void Free(void* p, const char*, int) {
    if (p == nullptr) return;
    char* block = static_cast<char*>(p) - kHeader;
    Stock* stock = StockFor(SizeOf(block));
    if (stock != nullptr && QueryDepthSList(&stock->blocks) < kStockDepth) {
        InterlockedPushEntrySList(&stock->blocks, static_cast<SLIST_ENTRY*>(p));
        return;
    }
    free(block);
}

void* Reallocate(void* p, size_t size, const char* file, int line) {
    if (p == nullptr) return Allocate(size, file, line);
    if (size == 0) {
        Free(p, file, line);
        return nullptr;
    }
    char* block = static_cast<char*>(p) - kHeader;
    const size_t old = SizeOf(block);
    if (StockFor(old) != nullptr || StockFor(size) != nullptr) {
        void* moved = Allocate(size, file, line);
        if (moved == nullptr) return nullptr;
        memcpy(moved, p, old < size ? old : size);
        Free(p, file, line);
        return moved;
    }
    if (size > static_cast<size_t>(-1) - kHeader) return nullptr;
    char* grown = static_cast<char*>(realloc(block, size + kHeader));
    if (grown == nullptr) return nullptr;
    SizeOf(grown) = size;
    return grown + kHeader;
}

}  // namespace

bool UseBufferStock() {
    static const bool installed = CRYPTO_set_mem_functions(Allocate, Reallocate, Free) == 1;
    return installed;
}

void ReleaseBufferStock() {
    for (Stock& stock : g_stocks) {
        while (SLIST_ENTRY* entry = InterlockedPopEntrySList(&stock.blocks))
            free(reinterpret_cast<char*>(entry) - kHeader);
    }
}

}  // namespace ssltls
