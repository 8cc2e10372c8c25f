/*
 * Hands out chunks from areas linked through heapChain. addHeap formats a new area as a single
 * free chunk, and locateChunk walks areas and chunks, splitting a chunk that is much larger than
 * the request. Chunks are found by arithmetic on the stored sizes, so a wrong size breaks the walk
 * for the rest of its area. locateChunk does not add an area by itself: InitMemory or addHeap has
 * to run first.
 */
#include "foundation/rq_memory.h"

#include <string.h>

#include "foundation/rq_trace.h"
#include "hostfw/sys1.h"

RQ_TRACE_UNIT("zwxmchn");

RQHeapArea* heapChain = nullptr;
long heapSize = 65536;
long totalStorageAllocated = 0;

namespace {

// Byte offsets within the area header; the 8-byte pointer at 8 ends at 16, which is kRQAreaHeader.
const size_t kAreaRegionSize = 0;
const size_t kAreaNext = 8;

// Byte offsets within the chunk header. The owner at 32 ends at 40, where the data begins, so a
// wider or additional field also needs a larger kRQChunkHeader.
const size_t kChunkEye = 0;
const size_t kChunkSize = 8;
const size_t kChunkBack = 16;
const size_t kChunkFlags = 24;
const size_t kChunkOwner = 32;

const char kEye[4] = {'Z', 'Z', 'Z', 'Z'};

unsigned char* bytes(RQChunk* c) { return reinterpret_cast<unsigned char*>(c); }
const unsigned char* bytes(const RQChunk* c) { return reinterpret_cast<const unsigned char*>(c); }
unsigned char* bytes(RQHeapArea* a) { return reinterpret_cast<unsigned char*>(a); }
const unsigned char* bytes(const RQHeapArea* a) {
  return reinterpret_cast<const unsigned char*>(a);
}
RQChunk* chunkAt(unsigned char* p) { return reinterpret_cast<RQChunk*>(p); }

// Copies through memcpy because a header follows the previous data without padding: after a
// 100-byte chunk its 8-byte fields are misaligned, and reading them directly would be undefined.
template <class T>
T load(const unsigned char* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(unsigned char* p, T v) {
  memcpy(p, &v, sizeof v);
}

void setSize(RQChunk* c, int64_t v) { store(bytes(c) + kChunkSize, v); }
void setBack(RQChunk* c, int64_t v) { store(bytes(c) + kChunkBack, v); }
void setEye(RQChunk* c) { memcpy(bytes(c) + kChunkEye, kEye, sizeof kEye); }

// A free chunk of size data bytes at p with the given back distance and flags.
void formatChunk(unsigned char* p, int64_t size, int64_t back, uint32_t flags) {
  RQChunk* c = chunkAt(p);
  setEye(c);
  setSize(c, size);
  setBack(c, back);
  rqChunkSetFlags(c, flags);
  rqChunkSetOwner(c, nullptr);
}

}  // namespace

bool rqChunkEyeValid(const RQChunk* c) { return memcmp(bytes(c) + kChunkEye, kEye, 4) == 0; }
int64_t rqChunkSize(const RQChunk* c) { return load<int64_t>(bytes(c) + kChunkSize); }
int64_t rqChunkBack(const RQChunk* c) { return load<int64_t>(bytes(c) + kChunkBack); }
uint32_t rqChunkFlags(const RQChunk* c) { return load<uint32_t>(bytes(c) + kChunkFlags); }
void rqChunkSetFlags(RQChunk* c, uint32_t flags) { store(bytes(c) + kChunkFlags, flags); }
void* rqChunkOwner(const RQChunk* c) { return load<void*>(bytes(c) + kChunkOwner); }
void rqChunkSetOwner(RQChunk* c, void* ownerData) { store(bytes(c) + kChunkOwner, ownerData); }
unsigned char* rqChunkData(RQChunk* c) { return bytes(c) + kRQChunkHeader; }

int64_t rqAreaRegionSize(const RQHeapArea* a) {
  return load<int64_t>(bytes(a) + kAreaRegionSize);
}
RQHeapArea* rqAreaNext(const RQHeapArea* a) { return load<RQHeapArea*>(bytes(a) + kAreaNext); }
RQChunk* rqAreaFirstChunk(RQHeapArea* a) { return chunkAt(bytes(a) + kRQAreaHeader); }

RQChunk* rqChunkNext(RQChunk* c) {
  // Must come before the address calculation, which for the last chunk would give the end of the
  // area and not a header.
  if ((rqChunkFlags(c) & RQ_CHUNK_LAST) != 0) return nullptr;
  return chunkAt(rqChunkData(c) + rqChunkSize(c));
}

void InitMemory(int) { addHeap(0); }

void addHeap(long minimum) {
  // The raised value stays in heapSize, so later areas are at least as large: a minimum of 100000
  // turns 65536 into 200000.
  if (heapSize < minimum) heapSize = 2 * minimum;
  // An area must hold its header and one chunk header.
  if (heapSize < static_cast<long>(kRQAreaHeader + kRQChunkHeader)) return;
  unsigned char* area = static_cast<unsigned char*>(SYS1_GetMem(static_cast<size_t>(heapSize)));
  if (area == nullptr) return;
  memset(area, 0, static_cast<size_t>(heapSize));
  // With 65536 bytes the region is 65520 and the first chunk holds 65480 data bytes.
  int64_t region = static_cast<int64_t>(heapSize) - static_cast<int64_t>(kRQAreaHeader);
  store(area + kAreaRegionSize, region);
  store(area + kAreaNext, heapChain);
  formatChunk(area + kRQAreaHeader, region - static_cast<int64_t>(kRQChunkHeader), 0,
              RQ_CHUNK_LAST);
  heapChain = reinterpret_cast<RQHeapArea*>(area);
  RQ_TRACE(RQ_TRC_DETAIL, "%d byte area added to heap chain at %p", static_cast<int>(heapSize),
           static_cast<void*>(area));
}

RQChunk* locateChunk(long size) {
  if (size < 0) return nullptr;
  const int64_t want = size;
  const int64_t header = static_cast<int64_t>(kRQChunkHeader);
  for (RQHeapArea* a = heapChain; a != nullptr; a = rqAreaNext(a)) {
    for (RQChunk* c = rqAreaFirstChunk(a); c != nullptr; c = rqChunkNext(c)) {
      uint32_t flags = rqChunkFlags(c);
      int64_t have = rqChunkSize(c);
      if ((flags & RQ_CHUNK_ALLOCATED) != 0 || have < want) continue;

      // Splits only when the rest can hold its own header and more than 4 data bytes. A surplus of
      // 45 leaves a 5-byte chunk; with 44 the caller gets the whole chunk, larger than asked.
      if (have - want > header + 4) {
        unsigned char* rest = rqChunkData(c) + want;
        // The rest takes over the flags as they were, so it becomes the last chunk if c was; only
        // afterwards is the bit cleared for c.
        formatChunk(rest, have - want - header, want + header, flags);
        setSize(c, want);
        flags &= ~RQ_CHUNK_LAST;
        RQChunk* after = rqChunkNext(chunkAt(rest));
        // The distance is the rest's data plus its header: splitting 1000 at 500 leaves 460 + 40 =
        // 500.
        if (after != nullptr) setBack(after, have - want);
      } else if ((flags & RQ_CHUNK_LAST) != 0) {
        RQ_TRACE(RQ_TRC_DETAIL, "Allocating Last Chunk");
      }
      rqChunkSetFlags(c, flags | RQ_CHUNK_ALLOCATED);
      // Adds the size really given, including a surplus that was not split off.
      totalStorageAllocated += static_cast<long>(rqChunkSize(c));
      return c;
    }
  }
  return nullptr;
}

void locateOwnedStorage(RQChunk* owner) {
  if (owner == nullptr) return;
  // Owners are recorded as data addresses, so the comparison needs the owner's data address and
  // not its header.
  void* ownerData = rqChunkData(owner);
  for (RQHeapArea* a = heapChain; a != nullptr; a = rqAreaNext(a)) {
    for (RQChunk* c = rqAreaFirstChunk(a); c != nullptr; c = rqChunkNext(c)) {
      if ((rqChunkFlags(c) & RQ_CHUNK_ALLOCATED) == 0 || rqChunkOwner(c) != ownerData) continue;
      RQ_TRACE_ALWAYS("Orphan Storage Detected\n");
      RQ_TRACE_ALWAYS("Owner ==> ");
      displayStorageElement(owner);
      RQ_TRACE_ALWAYS("Orphan==> ");
      displayStorageElement(c);
    }
  }
}

void displayStorageElement(RQChunk* element) {
  if (element == nullptr) return;
  RQ_TRACE(RQ_TRC_DETAIL, "Address: %p, Size: %.08d, Owner: %p",
           static_cast<void*>(rqChunkData(element)), static_cast<int>(rqChunkSize(element)),
           rqChunkOwner(element));
}

void RQMemory::showMemory() {}
