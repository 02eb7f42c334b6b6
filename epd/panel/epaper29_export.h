/* What the installed libraries give to programs. The libraries are built with hidden
 * visibility (-fvisibility=hidden), so that a shared library exports the functions, data and
 * classes its installed headers declare with this mark, and nothing of its insides. A C header
 * (the simulated board's lgpio.h) includes it too. */
#ifndef EPAPER29_EXPORT_H
#define EPAPER29_EXPORT_H

#define EPAPER29_API __attribute__((visibility("default")))

#endif
