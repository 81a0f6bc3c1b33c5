/*
 * A host written in C: loads libQwynDefaults with dlopen, resolves the exports by name and calls
 * them the way the finance application does.
 *
 *   c_host LIB DATADIR refuse   no display: both calls refuse at once and leave the record alone
 *   c_host LIB DATADIR screens  on an X display: each call shows its screen; a helper process
 *                               presses Alt+X on it; the record must come back with the host's
 *                               own bytes unchanged
 */
#define _GNU_SOURCE
#include <qwyn/QwynDefaults.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "x_driver.h"

typedef void(QWYN_CALL *EntryPoint)(QwynConnection **, THostRec *);

static int failures = 0;
#define CHECK(cond, ...)                                       \
    do {                                                       \
        if (!(cond)) {                                         \
            fprintf(stderr, "c_host: FAILED %s: ", #cond);     \
            fprintf(stderr, __VA_ARGS__);                      \
            fputc('\n', stderr);                               \
            ++failures;                                        \
        }                                                      \
    } while (0)

static void Pattern(THostRec *rec) {
    unsigned char *b = (unsigned char *)rec;
    for (size_t i = 0; i < sizeof *rec; ++i) b[i] = (unsigned char)(i * 7 + 3);
    rec->HelpFolder[0] = 4;
    memcpy(rec->HelpFolder + 1, "/tmp", 4);
}

static int ReservedEqual(const THostRec *a, const THostRec *b) {
    static const size_t ranges[][2] = {{0, 2}, {404, 487}, {499, 500}, {655, 675}, {708, 816}};
    const unsigned char *pa = (const unsigned char *)a, *pb = (const unsigned char *)b;
    for (size_t i = 0; i < sizeof ranges / sizeof ranges[0]; ++i)
        if (memcmp(pa + ranges[i][0], pb + ranges[i][0], ranges[i][1] - ranges[i][0]) != 0) return 0;
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: c_host LIB DATADIR refuse|screens\n");
        return 2;
    }
    const int screens = strcmp(argv[3], "screens") == 0;
    if (!screens) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
    }

    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "c_host: %s\n", dlerror());
        return 1;
    }
    /* POSIX's way of turning dlsym's answer into a function pointer. */
    EntryPoint defaults, backup;
    QwynConnection *(*open)(const char *);
    void (*close)(QwynConnection *);
    const char *(*error)(void);
    *(void **)&defaults = dlsym(lib, "DefaultsMenu");
    *(void **)&backup = dlsym(lib, "BackupMenu");
    *(void **)&open = dlsym(lib, "qwyn_connection_open");
    *(void **)&close = dlsym(lib, "qwyn_connection_close");
    *(void **)&error = dlsym(lib, "qwyn_connection_error");
    CHECK(defaults && backup && open && close && error, "missing export");
    if (failures) return 1;

    CHECK(open("/nonexistent/qwyn") == NULL, "opened a missing directory");
    CHECK(strlen(error()) > 0, "no reason for the failed open");

    QwynConnection *conn = open(argv[2]);
    CHECK(conn != NULL, "%s", error());
    if (!conn) return 1;

    THostRec rec, before;
    pid_t driver = -1;
    if (screens) {
        /* Without the XTest extension's library nothing can press a key: skip. */
        void *xtst = dlopen("libXtst.so.6", RTLD_NOW);
        if (!xtst) {
            fprintf(stderr, "c_host: libXtst.so.6 not found; skipped\n");
            return 77;
        }
        dlclose(xtst);
        driver = fork();
        if (driver == 0) _exit(DriveScreens((const char *[]){"Backup / Restore", "Defaults & Settings", NULL}));
    }

    Pattern(&rec);
    before = rec;
    backup(&conn, &rec);
    CHECK(memcmp(&rec, &before, sizeof rec) == 0, "BackupMenu changed the record");

    Pattern(&rec);
    before = rec;
    defaults(&conn, &rec);
    CHECK(ReservedEqual(&rec, &before), "DefaultsMenu changed the host's own bytes");

    if (screens) {
        int status = 0;
        waitpid(driver, &status, 0);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the screens did not show up (driver status %d)",
              status);
    }
    close(conn);
    /* A host may unload the library when done with it; that must not bring the process down. */
    dlclose(lib);
    if (failures == 0) printf("c_host: %s ok\n", argv[3]);
    return failures ? 1 : 0;
}
