#include "x_driver.h"

#include <stdio.h>

/* Built without X11: there is nothing to press keys with. */
int DriveScreens(const char *const *captions) {
    (void)captions;
    fprintf(stderr, "x_driver: built without X11\n");
    return 1;
}
