/* The emulated secure world's capacity, without the cost of starting processes: THREADS
 * threads each act out keystow's seal and unseal of a 4 KiB file over and over (initialise
 * a context, open a session on the sealing TA, one invoke, close, finalise), through the
 * TEE Client API, until SECONDS have passed.
 *
 *   tee_load THREADS SECONDS
 *
 * The result is one JSON object on standard output: client lifecycles (one seal or one
 * unseal each) per second. Any failing call stops the run with status 1. */
#include <sealing_ta_protocol.h>
#include <tee_client_api.h>

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { PLAINTEXT = 4096, OVERHEAD = SEALING_TA_BLOB_OVERHEAD, MAX_THREADS = 64 };

static const TEEC_UUID sealing_ta = SEALING_TA_UUID_INIT;

static double deadline;
static atomic_long lifecycles;
static atomic_int failed;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One client's life: context, session, the command, and everything closed again. */
static int lifecycle(uint32_t command, void* input, size_t input_size, void* output, size_t output_size)
{
    TEEC_Context context;
    TEEC_Session session;
    TEEC_Operation operation;
    uint32_t origin = 0;
    TEEC_Result result = TEEC_InitializeContext(NULL, &context);
    if (result != TEEC_SUCCESS) {
        fprintf(stderr, "tee_load: TEEC_InitializeContext: 0x%08x\n", result);
        return 0;
    }
    result = TEEC_OpenSession(&context, &session, &sealing_ta, TEEC_LOGIN_PUBLIC, NULL, NULL, &origin);
    if (result == TEEC_SUCCESS) {
        memset(&operation, 0, sizeof operation);
        operation.paramTypes =
            TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);
        operation.params[0].tmpref.buffer = input;
        operation.params[0].tmpref.size = input_size;
        operation.params[1].tmpref.buffer = output;
        operation.params[1].tmpref.size = output_size;
        result = TEEC_InvokeCommand(&session, command, &operation, &origin);
        TEEC_CloseSession(&session);
    }
    TEEC_FinalizeContext(&context);
    if (result != TEEC_SUCCESS)
        fprintf(stderr, "tee_load: command 0x%x: 0x%08x (origin %u)\n", command, result, origin);
    return result == TEEC_SUCCESS;
}

static void* work(void* unused)
{
    (void)unused;
    static const uint32_t seal = SEALING_TA_CMD_SEAL, unseal = SEALING_TA_CMD_UNSEAL;
    unsigned char plaintext[PLAINTEXT], blob[PLAINTEXT + OVERHEAD], opened[PLAINTEXT];
    memset(plaintext, 0x5a, sizeof plaintext);
    while (now() < deadline && !atomic_load(&failed)) {
        if (!lifecycle(seal, plaintext, sizeof plaintext, blob, sizeof blob) ||
            !lifecycle(unseal, blob, sizeof blob, opened, sizeof opened) ||
            memcmp(plaintext, opened, sizeof opened) != 0) {
            atomic_store(&failed, 1);
            break;
        }
        atomic_fetch_add(&lifecycles, 2);
    }
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: tee_load THREADS SECONDS\n");
        return 2;
    }
    int threads = atoi(argv[1]);
    double seconds = atof(argv[2]);
    if (threads < 1 || threads > MAX_THREADS || seconds <= 0) {
        fprintf(stderr, "tee_load: 1..%d threads and a positive duration\n", MAX_THREADS);
        return 2;
    }
    pthread_t workers[MAX_THREADS];
    double start = now();
    deadline = start + seconds;
    for (int t = 0; t < threads; ++t)
        if (pthread_create(&workers[t], NULL, work, NULL) != 0) {
            perror("tee_load: pthread_create");
            return 1;
        }
    for (int t = 0; t < threads; ++t)
        pthread_join(workers[t], NULL);
    double elapsed = now() - start;
    long count = atomic_load(&lifecycles);
    printf("{\"threads\": %d, \"seconds\": %.3f, \"lifecycles\": %ld, \"per_second\": %.1f}\n", threads,
           elapsed, count, (double)count / elapsed);
    return atomic_load(&failed) ? 1 : 0;
}
