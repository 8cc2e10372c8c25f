// Owned storage: zero-filled heap blocks with documentary owner/source/tag arguments, and the
// object-creation pattern RQCNEW (allocate, construct in place, stamp).
#ifndef ZWX_RQ_STORAGE_H
#define ZWX_RQ_STORAGE_H

#include <stddef.h>

#include <new>
#include <utility>

void* RQMalloc(size_t size, const void* owner, const char* srcFile, int srcLine, const char* tag);
void RQFree(void* p);
char* RQStrdup(const char* s, const void* owner, const char* srcFile, int srcLine);
void* RQMemdup(const void* p, int len, const void* owner, const char* srcFile, int srcLine);
void* RQZMemdup(const void* p, int len, const void* owner, const char* srcFile, int srcLine);
void* RQStampStorage(void* p, const void* owner, const char* srcFile, int srcLine,
                     const char* label);
void* RQClearStorage(void* p, size_t n);
char* RQStrupr(char* s);
void RQSplitPath(const char* path, char* drive, char* dir, char* name, char* ext);

#ifdef ZWX_TEST_SEAMS
// The next `count` RQMalloc calls after `skip` successful ones fail (tests only).
void rqTestFailMalloc(int skip, int count);
#endif

// Declares class-specific storage for a root class: objects are built in RQMalloc storage
// by RQCNEW and deleted through the virtual destructor, which returns the storage by RQFree.
#define RQ_OWNED_OBJECT                                                   \
  static void* operator new(size_t, void* p) noexcept { return p; }       \
  static void operator delete(void* p) noexcept { RQFree(p); }            \
  static void operator delete(void*, void*) noexcept {}

template <class T, class... A>
T* rqNew(const char* srcFile, int srcLine, const char* label, A&&... args) {
  void* p = RQMalloc(sizeof(T), nullptr, "zwxmem", 178, "@new");
  if (p == nullptr) return nullptr;
  T* obj = new (p) T(std::forward<A>(args)...);
  return static_cast<T*>(RQStampStorage(obj, nullptr, srcFile, srcLine, label));
}

// RQCNEW(Type, "Label", ctor args...) -> Type* or NULL when storage is exhausted.
#define RQCNEW(T, label, ...) rqNew<T>(__FILE__, __LINE__, (label), ##__VA_ARGS__)

#endif
