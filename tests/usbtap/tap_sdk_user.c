/* A probe that uses the SDK stand-in: linked to it (TAP_SDK_LINKED), or
 * loading it with dlopen() and a scope of its own from the path given as
 * its argument. Either way it then opens the camera once from main(). */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#if defined(TAP_SDK_LINKED)
void tap_sdk_run(const char *who);
#endif

int main(int argc, char **argv)
{
#if defined(TAP_SDK_LINKED)
    (void)argc;
    (void)argv;
    tap_sdk_run("main");
#else
    if (argc < 2) return 2;
    void *sdk = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!sdk) {
        fprintf(stderr, "tap_sdk_user: %s\n", dlerror());
        return 2;
    }
    void *entry = dlsym(sdk, "tap_sdk_run");
    if (!entry) return 2;
    void (*run)(const char *);
    memcpy(&run, &entry, sizeof entry);
    run("main");
#endif
    return 0;
}
