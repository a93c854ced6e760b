/*
 * Whole-process timings, in turn: each round runs every command once, starting one place
 * further along the list each round, so that no command always follows the same one.
 *
 *   timer ROUNDS LABEL -- COMMAND... [-- COMMAND...]...
 *
 * Prints "time LABEL INDEX MICROSECONDS" for every run (INDEX counts the commands from 0).
 * Standard output of the commands goes to /dev/null; any that fails stops the timer.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_COMMANDS 8

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* The time from fork to the child's exit, or -1 if it did not exit with status 0. */
static long long run_once(char **argv, int null)
{
    long long start = now_us();
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        dup2(null, STDOUT_FILENO);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    long long took = now_us() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

int main(int argc, char **argv)
{
    if (argc < 5 || strcmp(argv[3], "--") != 0) {
        fprintf(stderr, "usage: timer ROUNDS LABEL -- COMMAND... [-- COMMAND...]...\n");
        return 2;
    }
    int rounds = atoi(argv[1]);
    const char *label = argv[2];
    char **commands[MAX_COMMANDS];
    int count = 0;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--") != 0)
            continue;
        argv[i] = NULL;
        if (count == MAX_COMMANDS || i + 1 == argc) {
            fprintf(stderr, "timer: 1 to %d commands\n", MAX_COMMANDS);
            return 2;
        }
        commands[count++] = &argv[i + 1];
    }
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        perror("timer: /dev/null");
        return 1;
    }
    for (int round = 0; round < rounds; round++) {
        for (int k = 0; k < count; k++) {
            int index = (round + k) % count;
            long long took = run_once(commands[index], null);
            if (took < 0) {
                fprintf(stderr, "timer: %s failed\n", commands[index][0]);
                return 1;
            }
            printf("time %s %d %lld\n", label, index, took);
        }
    }
    return 0;
}
