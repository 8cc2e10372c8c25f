/* Visibility of the library's exported entry points. Everything else is hidden. */
#ifndef ZWX_EXPORT_H
#define ZWX_EXPORT_H

#define ZWX_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZWX_EXTERN_C extern "C"
#else
#define ZWX_EXTERN_C
#endif

#endif
