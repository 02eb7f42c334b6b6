/* What the installed libraries give to programs. The libraries are built with hidden
 * visibility (-fvisibility=hidden), so that a shared library exports the functions, data and
 * classes its installed headers declare with this mark, and nothing of its insides. A C header
 * (the simulated board's lgpio.h) includes it too. */
#ifndef EPAPER29_EXPORT_H
#define EPAPER29_EXPORT_H

#define EPAPER29_API __attribute__((visibility("default")))
/* A routine of a library's internal headers that another library of the tree, or one of its
 * commands, calls (the outline text drawing through the bitmap text's masks, the commands
 * reading their command line through the converter's). A shared build must give it too; it is
 * not part of the installed interface, and no installed header declares it. */
#define EPAPER29_INTERNAL_API __attribute__((visibility("default")))

#endif
