#ifndef QWYN_TEST_X_DRIVER_H
#define QWYN_TEST_X_DRIVER_H
/* Waits for each top-level window of the given captions in turn, gives it the keyboard focus and
 * presses Alt+X on it. Returns 0 when every window appeared and closed; otherwise it ends the calling
 * process (SIGTERM), which waits inside a screen, and returns 1.
 * QWYN_SHOT_DIR, when set, receives a screenshot (PPM) of each window before the key press. */
int DriveScreens(const char *const *captions);
#endif
