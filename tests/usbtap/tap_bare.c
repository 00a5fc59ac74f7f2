/* A program without IOKit or CoreFoundation, as most programs of a probe's
 * process tree are: preloading the trace library must not stop it. */
#include <stdio.h>

int main(void)
{
    puts("bare ran");
    return 0;
}
