/* Whole-file reads and crash-safe replacement for the device's reference programs. */
#ifndef WHOLE_FILE_H
#define WHOLE_FILE_H

#include <stddef.h>

_Noreturn void fail(const char *what, int error);
unsigned char *read_whole(const char *path, size_t *size);
void write_whole(int fd, const unsigned char *bytes, size_t size, const char *what);
/* A temporary file beside `path`, fsync, rename over `path`, fsync of the directory. */
void replace_whole(const char *path, const unsigned char *bytes, size_t size);

#endif
