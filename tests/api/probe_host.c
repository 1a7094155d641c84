/* A minimal host: loads the library and prints what orvandelix_compat says. */
#include <dlfcn.h>
#include <stdio.h>

#include "orvandelix.h"

/* Exits with 2 and a message on standard error for a wrong argument count, a failed load or a
   missing export; otherwise exits with 0 whatever the answer, which only standard output carries. */
int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    int32_t (*compat)(void) = (int32_t (*)(void))dlsym(library, "orvandelix_compat");
    if (compat == NULL) {
        fprintf(stderr, "orvandelix_compat not exported\n");
        return 2;
    }
    printf("%d\n", (int)compat());
    return 0;
}
