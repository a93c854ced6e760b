/*
 * What a user without a TEE would do: AES-256-GCM with OpenSSL and a key in a file.
 *
 *   gcm seal KEY FILE        reads FILE whole, encrypts it under a fresh 12-byte nonce and
 *                            replaces FILE.gcm (nonce, ciphertext, tag) as keystow seal
 *                            replaces a blob: temporary, fsync, rename, fsync of the directory
 *   gcm unseal KEY FILE.gcm  decrypts into memory and writes the plaintext to standard output
 *                            only once the tag verified
 *
 * KEY is a file of 32 bytes.
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "whole_file.h"

#define NONCE 12
#define TAG 16

static int gcm_crypt(int encrypt, const unsigned char *key, const unsigned char *nonce,
                     const unsigned char *in, size_t n, unsigned char *out, unsigned char *tag)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    int ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), NULL, key, nonce, encrypt) == 1 &&
             (encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG, tag) == 1) &&
             EVP_CipherUpdate(ctx, out, &length, in, (int)n) == 1 &&
             EVP_CipherFinal_ex(ctx, out + length, &length) == 1 &&
             (!encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG, tag) == 1);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[1], "seal") != 0 && strcmp(argv[1], "unseal") != 0)) {
        fprintf(stderr, "usage: gcm seal|unseal KEY FILE\n");
        return 2;
    }
    size_t key_size = 0, size = 0;
    unsigned char *key = read_whole(argv[2], &key_size);
    if (key_size != 32)
        fail(argv[2], EINVAL);
    unsigned char *in = read_whole(argv[3], &size);
    if (strcmp(argv[1], "seal") == 0) {
        unsigned char *out = malloc(NONCE + size + TAG);
        if (!out || RAND_bytes(out, NONCE) != 1 ||
            !gcm_crypt(1, key, out, in, size, out + NONCE, out + NONCE + size))
            fail("seal", EIO);
        char output[PATH_MAX];
        snprintf(output, sizeof output, "%s.gcm", argv[3]);
        replace_whole(output, out, NONCE + size + TAG);
        free(out);
    } else {
        if (size < NONCE + TAG)
            fail(argv[3], EINVAL);
        size_t n = size - NONCE - TAG;
        unsigned char *out = malloc(n ? n : 1);
        if (!out || !gcm_crypt(0, key, in, in + NONCE, n, out, in + NONCE + n))
            fail("unseal", EBADMSG);
        write_whole(STDOUT_FILENO, out, n, "stdout");
        free(out);
    }
    OPENSSL_cleanse(key, key_size);
    free(key);
    free(in);
    return 0;
}
