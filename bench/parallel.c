/* Runs a sequence of commands in W parallel workers for a while and reports how many
 * processes finished per second.
 *
 *   parallel [--any-status] WORKERS SECONDS CMD [ARG...] [::: CMD [ARG...]]...
 *
 * Each worker runs the commands one after the other, over and over, until SECONDS have
 * passed; "{w}" in an argument becomes the worker's number, so that workers can use files
 * of their own. A command's standard output and standard error go to /dev/null. Any process
 * that does not exit with status 0 (with --any-status: that does not exit normally) stops the
 * run (status 1) after naming the command. The result is one JSON object on standard
 * output. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { MAX_COMMANDS = 8, MAX_ARGS = 16, MAX_WORKERS = 64 };

struct command {
    int argc;
    char* argv[MAX_ARGS + 1];
};

static struct command commands[MAX_COMMANDS];
static int command_count;
static double deadline;
static atomic_long finished;
static atomic_int failed;
static int any_status;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The argument with every "{w}" replaced by the worker's number (caller frees). */
static char* substitute(const char* argument, int worker)
{
    char number[16];
    snprintf(number, sizeof number, "%d", worker);
    size_t length = strlen(argument) + 1;
    for (const char* p = strstr(argument, "{w}"); p; p = strstr(p + 3, "{w}"))
        length += strlen(number);
    char* out = malloc(length);
    if (!out)
        abort();
    char* o = out;
    for (const char* p = argument; *p;) {
        if (strncmp(p, "{w}", 3) == 0) {
            o = stpcpy(o, number);
            p += 3;
        } else {
            *o++ = *p++;
        }
    }
    *o = '\0';
    return out;
}

static void* work(void* arg)
{
    int worker = (int)(long)arg;
    char* argv[MAX_COMMANDS][MAX_ARGS + 1];
    for (int c = 0; c < command_count; ++c) {
        for (int i = 0; i < commands[c].argc; ++i)
            argv[c][i] = substitute(commands[c].argv[i], worker);
        argv[c][commands[c].argc] = NULL;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    while (now() < deadline && !atomic_load(&failed)) {
        for (int c = 0; c < command_count; ++c) {
            pid_t pid;
            int status = 0;
            if (posix_spawn(&pid, argv[c][0], &actions, NULL, argv[c], environ) != 0 ||
                waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
                (!any_status && WEXITSTATUS(status) != 0)) {
                if (!atomic_exchange(&failed, 1))
                    fprintf(stderr, "parallel: worker %d: %s failed (status 0x%x)\n", worker, argv[c][0],
                            status);
                break;
            }
            atomic_fetch_add(&finished, 1);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int c = 0; c < command_count; ++c)
        for (int i = 0; i < commands[c].argc; ++i)
            free(argv[c][i]);
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--any-status") == 0) {
        any_status = 1;
        --argc;
        ++argv;
    }
    if (argc < 4) {
        fprintf(stderr,
                "usage: parallel [--any-status] WORKERS SECONDS CMD [ARG...] [::: CMD [ARG...]]...\n");
        return 2;
    }
    int workers = atoi(argv[1]);
    double seconds = atof(argv[2]);
    if (workers < 1 || workers > MAX_WORKERS || seconds <= 0) {
        fprintf(stderr, "parallel: 1..%d workers and a positive duration\n", MAX_WORKERS);
        return 2;
    }
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], ":::") == 0) {
            if (commands[command_count].argc > 0)
                ++command_count;
            continue;
        }
        if (command_count >= MAX_COMMANDS || commands[command_count].argc >= MAX_ARGS) {
            fprintf(stderr, "parallel: too many commands or arguments\n");
            return 2;
        }
        commands[command_count].argv[commands[command_count].argc++] = argv[i];
    }
    if (commands[command_count].argc > 0)
        ++command_count;

    pthread_t threads[MAX_WORKERS];
    double start = now();
    deadline = start + seconds;
    for (int w = 0; w < workers; ++w)
        if (pthread_create(&threads[w], NULL, work, (void*)(long)w) != 0) {
            perror("parallel: pthread_create");
            return 1;
        }
    for (int w = 0; w < workers; ++w)
        pthread_join(threads[w], NULL);
    double elapsed = now() - start;
    long count = atomic_load(&finished);
    printf("{\"workers\": %d, \"seconds\": %.3f, \"processes\": %ld, \"per_second\": %.1f}\n", workers,
           elapsed, count, (double)count / elapsed);
    return atomic_load(&failed) ? 1 : 0;
}
