/* A program without IOKit or CoreFoundation, as most programs of a probe's
 * process tree are: preloading the trace library must not stop it.
 *
 * Arguments ask for what a test wants to see of the process it runs in:
 *   fds  how many descriptors it inherited, not closed on exec, that refer
 *        to the trace file named by IOKIT_TRACE
 *   env  its environment, one "env NAME=value" line per entry */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

static int inherited_trace_descriptors(void)
{
    const char *path = getenv("IOKIT_TRACE");
    struct stat trace;
    if (!path || stat(path, &trace) != 0) return 0;
    int count = 0;
    for (int fd = 3; fd < 1024; fd++) {
        int flags = fcntl(fd, F_GETFD);
        struct stat st;
        if (flags < 0 || (flags & FD_CLOEXEC) || fstat(fd, &st) != 0) continue;
        count += st.st_dev == trace.st_dev && st.st_ino == trace.st_ino;
    }
    return count;
}

int main(int argc, char **argv)
{
    puts("bare ran");
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "fds") == 0) {
            printf("trace fds inherited=%d\n", inherited_trace_descriptors());
        } else if (strcmp(argv[i], "env") == 0) {
            for (char **e = environ; *e; e++) printf("env %s\n", *e);
        }
    }
    return 0;
}
