/*
 * The device's floor: the least a sealing command can do without sealing anything.
 *
 *   floor seal FILE     reads FILE whole and replaces FILE.blob with it as keystow seal
 *                       must: a temporary beside it, fsync, rename, fsync of the directory
 *   floor unseal FILE   reads FILE whole and writes its body (what lies between a blob's
 *                       36 bytes of header and nonce and its 16-byte tag) to standard output
 *
 * Plain C on the C library alone, so that it pays for no start-up keystow does not have.
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "whole_file.h"

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "seal") != 0 && strcmp(argv[1], "unseal") != 0)) {
        fprintf(stderr, "usage: floor seal|unseal FILE\n");
        return 2;
    }
    size_t size = 0;
    unsigned char *bytes = read_whole(argv[2], &size);
    if (strcmp(argv[1], "seal") == 0) {
        char output[PATH_MAX];
        snprintf(output, sizeof output, "%s.blob", argv[2]);
        replace_whole(output, bytes, size);
    } else {
        if (size < 52)
            fail(argv[2], EINVAL);
        write_whole(STDOUT_FILENO, bytes + 36, size - 52, "stdout");
    }
    free(bytes);
    return 0;
}
