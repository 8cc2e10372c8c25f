// The dormant storage chain: a first-fit sub-allocator that carves chunks out of large areas
// taken from the framework's raw storage. Owned storage does not use it and nothing in the
// library calls it; it is not thread-safe.
//
// Layout (machine byte order; chunks follow each other without padding, so headers may sit
// at any address and are read and written only through the accessors below):
//   area:  regionSize (int64) | next area (pointer) | region of chunks          16-byte header
//   chunk: "ZZZZ" | 4 unused | data size (int64) | distance back to the previous header
//          (int64) | flags (u32) | 4 unused | owner (data address, pointer) | data
//                                                                               40-byte header
// The first chunk of an area has back distance 0; the last carries RQ_CHUNK_LAST.
#ifndef ZWX_RQ_MEMORY_H
#define ZWX_RQ_MEMORY_H

#include <stddef.h>
#include <stdint.h>

struct RQHeapArea;  // raw bytes: never dereferenced as a struct
struct RQChunk;

const size_t kRQAreaHeader = 16;
const size_t kRQChunkHeader = 40;

#define RQ_CHUNK_ALLOCATED 0x80000000u
#define RQ_CHUNK_LAST 0x40000000u

extern RQHeapArea* heapChain;        // newest area first
extern long heapSize;                // size of a new area, 65536 at start
extern long totalStorageAllocated;   // sum of the data sizes handed out

void InitMemory(int ignored);
// Adds an area of heapSize bytes (raised to 2 x minimum when smaller than minimum) at the
// front of the chain; nothing happens when the framework has no storage.
void addHeap(long minimum);
// First fit: the header of a newly allocated chunk of at least size data bytes, or NULL.
RQChunk* locateChunk(long size);
// Traces every allocated chunk whose owner is the given chunk.
void locateOwnedStorage(RQChunk* owner);
void displayStorageElement(RQChunk* element);

class RQMemory {
 public:
  static void showMemory();
};

// The header codec.
bool rqChunkEyeValid(const RQChunk* c);
int64_t rqChunkSize(const RQChunk* c);
int64_t rqChunkBack(const RQChunk* c);
uint32_t rqChunkFlags(const RQChunk* c);
void rqChunkSetFlags(RQChunk* c, uint32_t flags);
void* rqChunkOwner(const RQChunk* c);
void rqChunkSetOwner(RQChunk* c, void* ownerData);
unsigned char* rqChunkData(RQChunk* c);
RQChunk* rqChunkNext(RQChunk* c);  // NULL after the last chunk of its area
int64_t rqAreaRegionSize(const RQHeapArea* a);
RQHeapArea* rqAreaNext(const RQHeapArea* a);
RQChunk* rqAreaFirstChunk(RQHeapArea* a);

#endif
