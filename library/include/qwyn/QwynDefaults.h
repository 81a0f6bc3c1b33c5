/*
 * Public interface of libQwynDefaults for host applications (C and C++).
 *
 * A host opens a connection on its data directory, keeps a THostRec of 816 bytes and calls
 * DefaultsMenu or BackupMenu; each shows its screen modally and returns when the user closes
 * it, with the record written back whole.
 */
#ifndef QWYN_DEFAULTS_H
#define QWYN_DEFAULTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QWYN_API __declspec(dllexport)
#else
#define QWYN_API __attribute__((visibility("default")))
#endif

/* The original host passes its arguments in EAX and EDX on 32-bit x86. */
#if defined(__i386__)
#define QWYN_CALL __attribute__((regparm(2)))
#else
#define QWYN_CALL
#endif

/*
 * Short strings: one length byte, then the capacity's worth of 8-bit (Windows-1252) characters.
 * Booleans: one byte, 0 or 1. Integers: little-endian. No padding anywhere.
 */
#pragma pack(push, 1)
typedef struct THostRec {
    uint8_t  Reserved0[2];          /*   0 host's own */
    uint8_t  DataFolder[201];       /*   2 capacity 200 */
    uint8_t  HelpFolder[201];       /* 203 capacity 200 */
    uint8_t  Reserved404[83];       /* 404 host's own */
    uint8_t  ProgVersion[11];       /* 487 capacity 10 */
    uint8_t  ColorsChanged;         /* 498 */
    uint8_t  Reserved499[1];        /* 499 host's own */
    uint8_t  ColFormSel[31];        /* 500 capacity 30 */
    uint8_t  ColMainSel[31];        /* 531 capacity 30 */
    uint8_t  ColSubSel[31];         /* 562 capacity 30 */
    uint8_t  ColElementSel[31];     /* 593 capacity 30 */
    uint8_t  ColSubElementSel[31];  /* 624 capacity 30 */
    uint8_t  Reserved655[20];       /* 655 host's own */
    uint8_t  AutoAddLookups;        /* 675 */
    uint8_t  LookForUpdates;        /* 676 */
    uint8_t  RequireLogon;          /* 677 */
    uint8_t  WebLinkShowLogon;      /* 678 */
    int32_t  DefTaxYear;            /* 679 */
    uint8_t  LogonPassword[9];      /* 683 capacity 8 */
    uint8_t  DefIESortField[16];    /* 692 capacity 15 */
    uint8_t  Reserved708[108];      /* 708 host's own */
} THostRec;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(THostRec) == 816, "THostRec must be 816 bytes");
#else
_Static_assert(sizeof(THostRec) == 816, "THostRec must be 816 bytes");
#endif

/* A connection on one data directory; opaque to hosts. */
typedef struct QwynConnection QwynConnection;

/*
 * Opens a connection on data_dir. Returns NULL when the directory cannot be used;
 * qwyn_connection_error() then tells why. The host owns the connection and closes it.
 */
QWYN_API QwynConnection *qwyn_connection_open(const char *data_dir);
QWYN_API void qwyn_connection_close(QwynConnection *connection);
/* Why the last qwyn_connection_open on this thread failed ("" when it did not). */
QWYN_API const char *qwyn_connection_error(void);

/*
 * Show "Defaults & Settings" or "Backup / Restore" modally. connection is the address of the
 * host's connection variable (read once); rec is the host's record, copied in at the start and
 * copied back when the screen has closed.
 */
QWYN_API void QWYN_CALL DefaultsMenu(QwynConnection **connection, THostRec *rec);
QWYN_API void QWYN_CALL BackupMenu(QwynConnection **connection, THostRec *rec);

#ifdef __cplusplus
}
#endif

#endif
