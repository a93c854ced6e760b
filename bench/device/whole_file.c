/*
 * Reads a file whole into memory, writes a buffer out completely, and replaces a file through a
 * synced temporary and a rename. Failures do not come back to the caller: each helper reports them
 * through fail, which exits with status 1. The buffer from read_whole is the caller's to free.
 */
#define _GNU_SOURCE
#include "whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

void fail(const char *what, int error)
{
    fprintf(stderr, "%s: %s\n", what, strerror(error));
    exit(1);
}

unsigned char *read_whole(const char *path, size_t *size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0)
        fail(path, errno);
    /* The size is fixed here, so bytes appended later are not read. */
    size_t capacity = (size_t)status.st_size;
    /* malloc(0) may return NULL, which would look like exhausted memory for an empty file. */
    unsigned char *bytes = malloc(capacity ? capacity : 1);
    if (!bytes)
        fail("malloc", ENOMEM);
    *size = 0;
    while (*size < capacity) {
        ssize_t n = read(fd, bytes + *size, capacity - *size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(path, errno);
        /* The file shrank after fstat; *size keeps the count actually read. */
        if (n == 0)
            break;
        *size += (size_t)n;
    }
    close(fd);
    return bytes;
}

void write_whole(int fd, const unsigned char *bytes, size_t size, const char *what)
{
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(what, errno);
        bytes += n;
        size -= (size_t)n;
    }
}

void replace_whole(const char *path, const unsigned char *bytes, size_t size)
{
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random)
        fail("getrandom", errno);
    char temporary[PATH_MAX];
    char directory[PATH_MAX];
    snprintf(temporary, sizeof temporary, "%s.tmp-%016llx", path, (unsigned long long)random);
    const char *slash = strrchr(path, '/');
    /* "/a" gives "/", "d/a" gives "d", and "a" gives ".". */
    if (slash)
        snprintf(directory, sizeof directory, "%.*s", slash == path ? 1 : (int)(slash - path), path);
    else
        snprintf(directory, sizeof directory, ".");
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(temporary, errno);
    write_whole(fd, bytes, size, temporary);
    /* The content must reach the disk before the rename, or a crash could leave path naming
       incomplete data. */
    if (fsync(fd) != 0 || close(fd) != 0)
        fail(temporary, errno);
    if (rename(temporary, path) != 0)
        fail(path, errno);
    int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0)
        fail(directory, errno);
    close(dir);
}
