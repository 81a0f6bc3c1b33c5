#ifndef QWYN_TEST_X_DRIVER_H
#define QWYN_TEST_X_DRIVER_H
/* Waits for each top-level window of the given captions in turn, gives it the keyboard focus and
 * presses Alt+X on it. Returns 0 when every window appeared, otherwise the number missing.
 * QWYN_SHOT_DIR, when set, receives a screenshot (PPM) of each window before the key press. */
int DriveScreens(const char *const *captions);
#endif
