#define _GNU_SOURCE
#include "x_driver.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*FakeKey)(Display *, unsigned int, Bool, unsigned long);

static Window Find(Display *d, Window w, const char *caption) {
    char *name = NULL;
    if (XFetchName(d, w, &name) && name) {
        const int match = strcmp(name, caption) == 0;
        XFree(name);
        if (match) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
        }
    }
    Window root, parent, *kids = NULL;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) found = Find(d, kids[i], caption);
        if (kids) XFree(kids);
    }
    return found;
}

static void Shot(Display *d, Window w, const char *caption) {
    const char *dir = getenv("QWYN_SHOT_DIR");
    if (!dir) return;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return;
    XImage *img = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
    if (!img) return;
    char path[512];
    snprintf(path, sizeof path, "%s/%c.ppm", dir, caption[0]);
    FILE *f = fopen(path, "wb");
    if (f) {
        fprintf(f, "P6\n%d %d\n255\n", a.width, a.height);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                unsigned long p = XGetPixel(img, x, y);
                unsigned char rgb[3] = {(unsigned char)(p >> 16), (unsigned char)(p >> 8), (unsigned char)p};
                fwrite(rgb, 1, 3, f);
            }
        fclose(f);
    }
    XDestroyImage(img);
}

/* Windows come and go while we look; a vanished one is no error. */
static int IgnoreErrors(Display *d, XErrorEvent *e) {
    (void)d;
    (void)e;
    return 0;
}

static void Pause(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

int DriveScreens(const char *const *captions) {
    /* The host waits inside a screen that only the driver closes: whatever makes the driver give
       up must end the host too, or the test hangs. The display may take a moment to accept us. */
    Display *d = NULL;
    for (int i = 0; i < 50 && !d; ++i) {
        d = XOpenDisplay(NULL);
        if (!d) Pause(100);
    }
    if (!d) {
        fprintf(stderr, "x_driver: the display cannot be opened\n");
        kill(getppid(), SIGTERM);
        return 100;
    }
    XSetErrorHandler(IgnoreErrors);
    void *xtst = dlopen("libXtst.so.6", RTLD_NOW);
    FakeKey fake = NULL;
    if (xtst) *(void **)&fake = dlsym(xtst, "XTestFakeKeyEvent");
    if (!fake) {
        fprintf(stderr, "x_driver: XTest is missing\n");
        kill(getppid(), SIGTERM);
        XCloseDisplay(d);
        return 101;
    }
    const unsigned int alt = XKeysymToKeycode(d, XK_Alt_L);
    const unsigned int x = XKeysymToKeycode(d, XK_x);
    int missing = 0;
    for (; *captions; ++captions) {
        Window w = 0;
        /* A test helper, not a unit test: it waits for another process's window, up to 30 s. */
        for (int i = 0; i < 300 && !w; ++i) {
            w = Find(d, DefaultRootWindow(d), *captions);
            if (!w) Pause(100);
        }
        if (!w) {
            /* The host waits inside a screen that may never close: end it rather than hang. */
            fprintf(stderr, "x_driver: no window \"%s\"\n", *captions);
            kill(getppid(), SIGTERM);
            XCloseDisplay(d);
            return 1;
        }
        Pause(500); /* let the first activation load and paint */
        Shot(d, w, *captions);
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        Pause(200);
        fake(d, alt, True, CurrentTime);
        fake(d, x, True, CurrentTime);
        fake(d, x, False, CurrentTime);
        fake(d, alt, False, CurrentTime);
        XSync(d, False);
        int closed = 0;
        for (int i = 0; i < 100 && !closed; ++i) {
            closed = !Find(d, DefaultRootWindow(d), *captions);
            if (!closed) Pause(100);
        }
        if (!closed) {
            fprintf(stderr, "x_driver: Alt+X did not close \"%s\"\n", *captions);
            kill(getppid(), SIGTERM);
            XCloseDisplay(d);
            return 1;
        }
    }
    XCloseDisplay(d);
    return missing;
}
