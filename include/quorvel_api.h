/* Export and linkage markers shared by the public headers of the libraries. */
#ifndef QUORVEL_API_H
#define QUORVEL_API_H

#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif

#ifdef __cplusplus
#define QUORVEL_BEGIN_DECLS extern "C" {
#define QUORVEL_END_DECLS }
#else
#define QUORVEL_BEGIN_DECLS
#define QUORVEL_END_DECLS
#endif

#endif
