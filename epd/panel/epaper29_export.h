/* What the installed libraries give to programs. The libraries are built with hidden
 * visibility (-fvisibility=hidden), so that a shared library exports the functions, data and
 * classes its installed headers declare with this mark, and nothing of its insides.
 *
 * Every installed header includes this one. They are C++20 headers, the C-style driver and
 * drawing library's too (references, overloads, inline constexpr constants): a C compiler is
 * told so here rather than failing somewhere inside them. */
#ifndef EPAPER29_EXPORT_H
#define EPAPER29_EXPORT_H

#ifndef __cplusplus
#error "the epaper29 headers are C++20: compile with a C++ compiler (g++ -std=c++20)"
#endif

#define EPAPER29_API __attribute__((visibility("default")))

#endif
