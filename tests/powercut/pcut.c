// pcut: a power cut in the middle of a program, as an LD_PRELOAD library.
//
// It numbers the calls of a run that change files inside one folder (creating, writing, cutting,
// linking, renaming, removing, syncing) and, just before the call of a chosen number, replaces the
// folder by what a disk could hold had the power gone there, then ends the process. What a disk
// holds after a cut is what the program's syncs promise, as POSIX reads them: a file's data as it
// was at its last fsync (or at the start of the run; nothing for a file made since and never
// synced), and a folder's entries as they were at its last fsync; a rename between two folders is
// two changes, one in each. Three models of the changes not yet synced:
//   strict   none of them survives
//   ordered  every folder change survives, in the order made; data not synced is lost
//   random   each folder change survives or not, a coin for each in the order made (a rename
//            within one folder is one change); a file's data is as last synced or as it is now
//
// The state is a list of the files and folders seen (each an "identity": an inode number, made new
// whenever a call creates a file under it), what each held when last synced, and a log of the
// folder changes since each folder's last sync. At the cut the crash state is computed from those,
// the folder emptied, and the state written back (hard links kept).
//
// Environment:
//   PCUT_ROOT   the folder, an absolute path; calls outside it are neither counted nor changed
//   PCUT_CUT    the number of the call before which the power goes (from 1); one past the last
//               call cuts at exit; 0 or unset: never
//   PCUT_MODEL  strict, ordered or random (default strict)
//   PCUT_SEED   the seed of the random model's coins
//   PCUT_COUNT  a file that gets the number of calls counted, at exit
//   PCUT_LOG    a file that gets one line per call counted: number, call, data or name, path
//   PCUT_STATUS the exit status after a cut (default 86)
//
// Not modelled: file modes and owners (files are written back 0600, folders 0700), partial writes
// within one file, files made by calls not listed here. Calls are serialised by one lock, so the
// cut sees no call of another thread half done.

#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// The state

typedef struct {
    char* name;
    int id;
} Entry;

typedef struct {
    ino_t ino;
    int isDir;
    // A file: its data at its last sync (or at the start); none for one made and never synced.
    char* data;
    size_t len;
    // A folder: its entries at its last sync (or at the start).
    Entry* ents;
    int nents;
    // At the cut: the path a file was written to (its further names become links), and a mark of
    // the folders being written (a folder kept under two names by the random model is never its own
    // child).
    char* written;
    int visiting;
} Ident;

enum Change { SET, DEL, MOVE };
typedef struct {
    int dir;       // the folder's identity
    int kind;      // SET: name -> id; DEL: name; MOVE: name -> name2 (a rename within the folder)
    char* name;
    char* name2;
    int id;
    int synced;    // the folder was synced since
    int kept;      // random model: the coin of this change
} Logged;

static Ident* ids;
static int nids, capIds;
static Logged* changes;
static int nchanges, capChanges;

static char root[PATH_MAX];
static dev_t rootDev;
static long cutAt, counted;
static int model;  // 0 strict, 1 ordered, 2 random
static uint64_t seed = 88172645463325252ull;
static int exitStatus = 86;
static int logFd = -1;
static int ready;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static _Thread_local int inside;  // a call of ours, or of the program while we hold the lock

// The next definition of each call (libc's); dlsym's object pointer is copied into the function
// pointer, as POSIX allows and ISO C does not say.
#define REAL(ret, name, args)                                                     \
    static ret(*real_##name) args;                                                \
    static void load_##name(void) {                                               \
        if (real_##name) return;                                                  \
        void* p = dlsym(RTLD_NEXT, #name);                                        \
        memcpy(&real_##name, &p, sizeof p);                                       \
    }

REAL(int, open, (const char*, int, ...))
REAL(int, openat, (int, const char*, int, ...))
REAL(FILE*, fopen, (const char*, const char*))
REAL(int, mkstemp, (char*))
REAL(int, mkostemp, (char*, int))
REAL(ssize_t, write, (int, const void*, size_t))
REAL(ssize_t, pwrite, (int, const void*, size_t, off_t))
REAL(ssize_t, writev, (int, const struct iovec*, int))
REAL(size_t, fwrite, (const void*, size_t, size_t, FILE*))
REAL(int, fclose, (FILE*))
REAL(int, ftruncate, (int, off_t))
REAL(int, truncate, (const char*, off_t))
REAL(int, fallocate, (int, int, off_t, off_t))
REAL(int, posix_fallocate, (int, off_t, off_t))
REAL(ssize_t, sendfile, (int, int, off_t*, size_t))
REAL(int, rename, (const char*, const char*))
REAL(int, renameat, (int, const char*, int, const char*))
REAL(int, renameat2, (int, const char*, int, const char*, unsigned))
REAL(int, link, (const char*, const char*))
REAL(int, linkat, (int, const char*, int, const char*, int))
REAL(int, unlink, (const char*))
REAL(int, unlinkat, (int, const char*, int))
REAL(int, remove, (const char*))
REAL(int, mkdir, (const char*, mode_t))
REAL(int, mkdirat, (int, const char*, mode_t))
REAL(int, rmdir, (const char*))
REAL(int, fsync, (int))
REAL(int, fdatasync, (int))
REAL(int, syncfs, (int))
REAL(void, sync, (void))

static void* grow(void* p, int* cap, int need, size_t size) {
    if (need <= *cap) return p;
    int n = *cap ? *cap * 2 : 64;
    while (n < need) n *= 2;
    p = realloc(p, (size_t)n * size);
    if (!p) abort();
    *cap = n;
    return p;
}

static char* copyText(const char* s) {
    char* d = strdup(s);
    if (!d) abort();
    return d;
}

// The latest identity of an inode of the folder's file system, or -1.
static int find(ino_t ino) {
    for (int i = nids - 1; i >= 0; --i)
        if (ids[i].ino == ino) return i;
    return -1;
}

static int add(ino_t ino, int isDir) {
    ids = grow(ids, &capIds, nids + 1, sizeof *ids);
    memset(&ids[nids], 0, sizeof ids[nids]);
    ids[nids].ino = ino;
    ids[nids].isDir = isDir;
    return nids++;
}

// Reads a whole file through a descriptor of our own.
static char* slurp(const char* path, size_t* len) {
    load_open();
    int fd = real_open(path, O_RDONLY | O_CLOEXEC);
    *len = 0;
    if (fd < 0) return NULL;
    size_t cap = 65536, n = 0;
    char* buf = malloc(cap);
    for (;;) {
        if (n == cap && !(buf = realloc(buf, cap *= 2))) abort();
        ssize_t r = read(fd, buf + n, cap - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += (size_t)r;
    }
    close(fd);
    *len = n;
    return buf;
}

static void setData(int id, char* data, size_t len) {
    free(ids[id].data);
    ids[id].data = data ? data : malloc(1);
    ids[id].len = len;
}

static int identify(const char* path, const struct stat* st);

// A folder's entries as they are now (plain files and folders only).
static void listing(const char* dir, Entry** out, int* n) {
    *out = NULL;
    *n = 0;
    int cap = 0;
    DIR* d = opendir(dir);
    if (!d) return;
    struct dirent* e;
    while ((e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        char p[PATH_MAX];
        snprintf(p, sizeof p, "%s/%s", dir, e->d_name);
        struct stat st;
        if (lstat(p, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) continue;
        *out = grow(*out, &cap, *n + 1, sizeof **out);
        (*out)[*n].name = copyText(e->d_name);
        (*out)[*n].id = identify(p, &st);
        ++*n;
    }
    closedir(d);
}

static void freeEntries(Entry* e, int n) {
    for (int i = 0; i < n; ++i) free(e[i].name);
    free(e);
}

// The identity of a file or folder now at path; one not seen before is taken as it is now.
static int identify(const char* path, const struct stat* st) {
    int id = find(st->st_ino);
    if (id >= 0 && ids[id].isDir == !!S_ISDIR(st->st_mode)) return id;
    id = add(st->st_ino, S_ISDIR(st->st_mode));
    if (ids[id].isDir) {
        Entry* e;
        int n;
        listing(path, &e, &n);  // may add identities, and so move ids
        ids[id].ents = e;
        ids[id].nents = n;
    } else {
        size_t len;
        char* data = slurp(path, &len);
        setData(id, data, len);
    }
    return id;
}

// The folder synced: its entries are durable as they are, and so its changes logged.
static void folderSynced(int id, const char* path) {
    Entry* e;
    int n;
    listing(path, &e, &n);
    freeEntries(ids[id].ents, ids[id].nents);
    ids[id].ents = e;
    ids[id].nents = n;
    for (int i = 0; i < nchanges; ++i)
        if (changes[i].dir == id) changes[i].synced = 1;
}

static void logChange(int dir, int kind, const char* name, const char* name2, int id) {
    changes = grow(changes, &capChanges, nchanges + 1, sizeof *changes);
    changes[nchanges++] = (Logged){dir, kind, copyText(name), name2 ? copyText(name2) : NULL, id, 0, 0};
}

static void walkSynced(const char* path, int id) {
    if (!ids[id].isDir) {
        size_t len;
        char* data = slurp(path, &len);
        setData(id, data, len);
        return;
    }
    folderSynced(id, path);
    for (int i = 0; i < ids[id].nents; ++i) {
        char p[PATH_MAX];
        snprintf(p, sizeof p, "%s/%s", path, ids[id].ents[i].name);
        walkSynced(p, ids[id].ents[i].id);
    }
}

// ---------------------------------------------------------------------------------------------
// Paths

typedef struct {
    int dir;  // identity of the folder holding the name, -1 when outside the root
    char name[NAME_MAX + 1];
    char full[PATH_MAX * 2];
} Where;

static int fdPath(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0) return -1;
    out[n] = 0;
    return 0;
}

// Where a name given to an *at call (or to a plain call, with AT_FDCWD) lies.
static Where locate(int dirfd, const char* path) {
    Where w = {-1, "", ""};
    if (!ready || !path || !*path) return w;
    char base[PATH_MAX];
    if (path[0] == '/') {
        base[0] = 0;
    } else if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base)) return w;
    } else if (fdPath(dirfd, base, sizeof base) != 0) {
        return w;
    }
    char full[PATH_MAX * 2];
    snprintf(full, sizeof full, "%s%s%s", base, path[0] == '/' ? "" : "/", path);
    size_t n = strlen(full);
    while (n > 1 && full[n - 1] == '/') full[--n] = 0;
    char* slash = strrchr(full, '/');
    if (!slash || strlen(slash + 1) > NAME_MAX) return w;
    snprintf(w.name, sizeof w.name, "%s", slash + 1);
    snprintf(w.full, sizeof w.full, "%s", full);
    char parent[PATH_MAX * 2];
    snprintf(parent, sizeof parent, "%.*s", (int)(slash == full ? 1 : slash - full), full);
    struct stat st;
    if (stat(parent, &st) != 0 || st.st_dev != rootDev) return w;
    int id = find(st.st_ino);
    if (id >= 0 && ids[id].isDir) w.dir = id;
    return w;
}

// The identity of an open file or folder of the root, or -1.
static int ofFd(int fd, struct stat* st) {
    if (!ready || fd < 0 || fstat(fd, st) != 0 || st->st_dev != rootDev) return -1;
    return find(st->st_ino);
}

// ---------------------------------------------------------------------------------------------
// The cut

static uint64_t coin(void) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed & 1;
}

static void removeTree(const char* path, int self) {
    DIR* d = opendir(path);
    if (d) {
        struct dirent* e;
        while ((e = readdir(d))) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            char p[PATH_MAX];
            snprintf(p, sizeof p, "%s/%s", path, e->d_name);
            struct stat st;
            if (lstat(p, &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(p, 1);
            else
                real_unlink(p);
        }
        closedir(d);
    }
    if (self) real_rmdir(path);
}

// The entries a folder holds after the cut, under the model; the caller frees them.
static void crashEntries(int dir, const char* path, Entry** out, int* n) {
    if (model == 1) {
        listing(path, out, n);
        return;
    }
    int cap = 0;
    *out = NULL;
    *n = 0;
    for (int i = 0; i < ids[dir].nents; ++i) {
        *out = grow(*out, &cap, *n + 1, sizeof **out);
        (*out)[(*n)++] = (Entry){copyText(ids[dir].ents[i].name), ids[dir].ents[i].id};
    }
    if (model != 2) return;
    for (int c = 0; c < nchanges; ++c) {
        const Logged* l = &changes[c];
        if (l->dir != dir || l->synced || !l->kept) continue;
        for (int i = 0; i < *n; ++i)
            if (!strcmp((*out)[i].name, l->name) || (l->kind == MOVE && !strcmp((*out)[i].name, l->name2))) {
                free((*out)[i].name);
                (*out)[i--] = (*out)[--*n];
            }
        if (l->kind == DEL) continue;
        *out = grow(*out, &cap, *n + 1, sizeof **out);
        (*out)[(*n)++] = (Entry){copyText(l->kind == MOVE ? l->name2 : l->name), l->id};
    }
}

static void writeBack(int dir, const char* from, const char* to, int depth) {
    Entry* e;
    int n;
    crashEntries(dir, from, &e, &n);
    ids[dir].visiting = 1;
    for (int i = 0; i < n; ++i) {
        int id = e[i].id;
        char src[PATH_MAX], dst[PATH_MAX];
        snprintf(src, sizeof src, "%s/%s", from, e[i].name);
        snprintf(dst, sizeof dst, "%s/%s", to, e[i].name);
        if (ids[id].isDir) {
            if (ids[id].visiting || depth > 32) continue;
            real_mkdir(dst, 0700);
            writeBack(id, src, dst, depth + 1);
        } else if (ids[id].written) {
            real_link(ids[id].written, dst);
        } else {
            int fd = real_open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            for (size_t done = 0; fd >= 0 && done < ids[id].len;) {
                ssize_t w = real_write(fd, ids[id].data + done, ids[id].len - done);
                if (w <= 0) break;
                done += (size_t)w;
            }
            if (fd >= 0) close(fd);
            ids[id].written = copyText(dst);
        }
    }
    ids[dir].visiting = 0;
    freeEntries(e, n);
}

// Random model: each file still named in the root keeps its data as it is now, or as last synced.
static void coinData(const char* path) {
    DIR* d = opendir(path);
    struct dirent* e;
    while (d && (e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        char p[PATH_MAX];
        snprintf(p, sizeof p, "%s/%s", path, e->d_name);
        struct stat st;
        if (lstat(p, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            coinData(p);
        } else if (S_ISREG(st.st_mode) && coin()) {
            size_t len;
            char* data = slurp(p, &len);
            setData(identify(p, &st), data, len);
        }
    }
    if (d) closedir(d);
}

// The power goes: the root becomes what the disk holds, and the process ends at once. The state
// is written into a folder beside the root first, since the ordered model reads the root's entries.
static void cut(void) {
    inside = 1;
    if (model == 2) {
        for (int c = 0; c < nchanges; ++c) changes[c].kept = !changes[c].synced && coin();
        coinData(root);
    }
    char copy[PATH_MAX + 16];
    snprintf(copy, sizeof copy, "%s.pcut", root);
    removeTree(copy, 1);
    real_mkdir(copy, 0700);
    writeBack(0, root, copy, 0);
    removeTree(root, 0);
    DIR* d = opendir(copy);
    struct dirent* e;
    while (d && (e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        char a[PATH_MAX * 2], b[PATH_MAX * 2];
        snprintf(a, sizeof a, "%s/%s", copy, e->d_name);
        snprintf(b, sizeof b, "%s/%s", root, e->d_name);
        real_rename(a, b);
    }
    if (d) closedir(d);
    real_rmdir(copy);
    _exit(exitStatus);
}

// ---------------------------------------------------------------------------------------------
// The calls

static void count(const char* call, const char* what, const char* path) {
    ++counted;
    if (logFd >= 0) {
        char line[PATH_MAX + 64];
        int n = snprintf(line, sizeof line, "%ld\t%s\t%s\t%s\n", counted, call, what, path ? path : "");
        if (n > 0) real_write(logFd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    }
    if (counted == cutAt) cut();
}

// Every call below runs whole under the lock; `inside` lets our own calls and those made while
// the lock is held pass straight through.
#define BEGIN(name)                          \
    load_##name();                           \
    if (inside || !ready) return real_##name
#define LOCKED()                     \
    pthread_mutex_lock(&lock);       \
    inside = 1
#define UNLOCKED(r)                  \
    do {                             \
        int saved = errno;           \
        inside = 0;                  \
        pthread_mutex_unlock(&lock); \
        errno = saved;               \
        return r;                    \
    } while (0)

static int writable(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
}

// A data call on an open file of the root that has a name (unnamed files matter only once linked).
static int dataCall(int fd, const char* call) {
    struct stat st;
    int id = ofFd(fd, &st);
    if (id < 0 || ids[id].isDir || st.st_nlink == 0) return 0;
    char path[PATH_MAX];
    if (fdPath(fd, path, sizeof path) != 0) path[0] = 0;
    count(call, "data", path);
    return 1;
}

// A file the call made, if it made one: a new identity, and its name in its folder.
static void made(const Where* w, int existed, int fd) {
    struct stat st;
    if (existed || fd < 0 || fstat(fd, &st) != 0) return;
    int id = add(st.st_ino, 0);
    logChange(w->dir, SET, w->name, NULL, id);
}

static int openCommon(int dirfd, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        Where w = locate(dirfd, path);
        struct stat st;
        if (stat(w.full, &st) != 0 || st.st_dev != rootDev || find(st.st_ino) < 0)
            return real_openat(dirfd, path, flags, mode);
        count("open", "unnamed", w.full);
        int fd = real_openat(dirfd, path, flags, mode);
        if (fd >= 0 && fstat(fd, &st) == 0) add(st.st_ino, 0);
        return fd;
    }
    if (!(flags & (O_CREAT | O_TRUNC))) return real_openat(dirfd, path, flags, mode);
    Where w = locate(dirfd, path);
    struct stat st;
    int existed = w.dir >= 0 && lstat(w.full, &st) == 0;
    if (w.dir < 0 || (existed && !(flags & O_TRUNC))) return real_openat(dirfd, path, flags, mode);
    count("open", existed ? "data" : "name", w.full);
    int fd = real_openat(dirfd, path, flags, mode);
    made(&w, existed, fd);
    return fd;
}

#define OPEN_MODE(flags)                                                   \
    mode_t mode = 0;                                                       \
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {           \
        va_list ap;                                                        \
        va_start(ap, flags);                                               \
        mode = (mode_t)va_arg(ap, int);                                    \
        va_end(ap);                                                        \
    }

int open(const char* path, int flags, ...) {
    OPEN_MODE(flags);
    load_openat();
    BEGIN(open)(path, flags, mode);
    LOCKED();
    int r = openCommon(AT_FDCWD, path, flags, mode);
    UNLOCKED(r);
}
int open64(const char* path, int flags, ...) {
    OPEN_MODE(flags);
    return open(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
    OPEN_MODE(flags);
    BEGIN(openat)(dirfd, path, flags, mode);
    LOCKED();
    int r = openCommon(dirfd, path, flags, mode);
    UNLOCKED(r);
}
int openat64(int dirfd, const char* path, int flags, ...) {
    OPEN_MODE(flags);
    return openat(dirfd, path, flags, mode);
}
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open(path, flags); }
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

FILE* fopen(const char* path, const char* how) {
    BEGIN(fopen)(path, how);
    if (how[0] != 'w' && how[0] != 'a') return real_fopen(path, how);
    LOCKED();
    Where w = locate(AT_FDCWD, path);
    struct stat st;
    int existed = w.dir >= 0 && lstat(w.full, &st) == 0;
    if (w.dir >= 0 && !(existed && how[0] == 'a')) count("fopen", existed ? "data" : "name", w.full);
    FILE* f = real_fopen(path, how);
    if (w.dir >= 0 && f) made(&w, existed, fileno(f));
    UNLOCKED(f);
}
FILE* fopen64(const char* path, const char* how) { return fopen(path, how); }

static int mkstempCommon(char* tmpl, int flags, int withFlags) {
    Where w = locate(AT_FDCWD, tmpl);
    if (w.dir < 0) return withFlags ? real_mkostemp(tmpl, flags) : real_mkstemp(tmpl);
    count("mkstemp", "name", w.full);
    int fd = withFlags ? real_mkostemp(tmpl, flags) : real_mkstemp(tmpl);
    if (fd >= 0) {
        w = locate(AT_FDCWD, tmpl);
        made(&w, 0, fd);
    }
    return fd;
}
int mkstemp(char* tmpl) {
    load_mkostemp();
    BEGIN(mkstemp)(tmpl);
    LOCKED();
    int r = mkstempCommon(tmpl, 0, 0);
    UNLOCKED(r);
}
int mkostemp(char* tmpl, int flags) {
    load_mkstemp();
    BEGIN(mkostemp)(tmpl, flags);
    LOCKED();
    int r = mkstempCommon(tmpl, flags, 1);
    UNLOCKED(r);
}
int mkstemp64(char* tmpl) { return mkstemp(tmpl); }
int mkostemp64(char* tmpl, int flags) { return mkostemp(tmpl, flags); }

#define DATA_CALL(ret, name, params, fd, args)   \
    ret name params {                            \
        BEGIN(name) args;                        \
        LOCKED();                                \
        dataCall(fd, #name);                     \
        ret r = real_##name args;                \
        UNLOCKED(r);                             \
    }

DATA_CALL(ssize_t, write, (int fd, const void* b, size_t n), fd, (fd, b, n))
DATA_CALL(ssize_t, pwrite, (int fd, const void* b, size_t n, off_t at), fd, (fd, b, n, at))
DATA_CALL(ssize_t, writev, (int fd, const struct iovec* v, int n), fd, (fd, v, n))
DATA_CALL(int, ftruncate, (int fd, off_t len), fd, (fd, len))
DATA_CALL(int, fallocate, (int fd, int how, off_t at, off_t len), fd, (fd, how, at, len))
DATA_CALL(int, posix_fallocate, (int fd, off_t at, off_t len), fd, (fd, at, len))
DATA_CALL(ssize_t, sendfile, (int out, int in, off_t* at, size_t n), out, (out, in, at, n))
DATA_CALL(size_t, fwrite, (const void* b, size_t size, size_t n, FILE* f), fileno(f), (b, size, n, f))
ssize_t pwrite64(int fd, const void* b, size_t n, off_t at) { return pwrite(fd, b, n, at); }
int ftruncate64(int fd, off_t len) { return ftruncate(fd, len); }
int fallocate64(int fd, int how, off_t at, off_t len) { return fallocate(fd, how, at, len); }
int posix_fallocate64(int fd, off_t at, off_t len) { return posix_fallocate(fd, at, len); }

int fclose(FILE* f) {
    BEGIN(fclose)(f);
    LOCKED();
    int fd = fileno(f);
    if (fd >= 0 && writable(fd)) dataCall(fd, "fclose");
    int r = real_fclose(f);
    UNLOCKED(r);
}

int truncate(const char* path, off_t len) {
    BEGIN(truncate)(path, len);
    LOCKED();
    Where w = locate(AT_FDCWD, path);
    if (w.dir >= 0) count("truncate", "data", w.full);
    int r = real_truncate(path, len);
    UNLOCKED(r);
}
int truncate64(const char* path, off_t len) { return truncate(path, len); }

static int renameCommon(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags) {
    load_renameat2();
    Where a = locate(olddirfd, from), b = locate(newdirfd, to);
    struct stat sa, sb;
    int have = lstat(a.full, &sa) == 0;
    int same = have && lstat(b.full, &sb) == 0 && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
    if (a.dir >= 0 || b.dir >= 0) count("rename", "name", b.full);
    int r = flags ? real_renameat2(olddirfd, from, newdirfd, to, flags) : real_renameat(olddirfd, from, newdirfd, to);
    if (r != 0 || !have || same || (a.dir < 0 && b.dir < 0)) return r;
    int id = b.dir >= 0 ? identify(b.full, &sa) : -1;
    if (a.dir >= 0 && a.dir == b.dir) {
        logChange(a.dir, MOVE, a.name, b.name, id);
    } else {
        if (a.dir >= 0) logChange(a.dir, DEL, a.name, NULL, -1);
        if (b.dir >= 0) logChange(b.dir, SET, b.name, NULL, id);
    }
    return r;
}
int rename(const char* from, const char* to) {
    load_renameat();
    BEGIN(rename)(from, to);
    LOCKED();
    int r = renameCommon(AT_FDCWD, from, AT_FDCWD, to, 0);
    UNLOCKED(r);
}
int renameat(int fd1, const char* from, int fd2, const char* to) {
    BEGIN(renameat)(fd1, from, fd2, to);
    LOCKED();
    int r = renameCommon(fd1, from, fd2, to, 0);
    UNLOCKED(r);
}
int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
    load_renameat();
    BEGIN(renameat2)(fd1, from, fd2, to, flags);
    LOCKED();
    int r = renameCommon(fd1, from, fd2, to, flags);
    UNLOCKED(r);
}

static int linkCommon(int olddirfd, const char* from, int newdirfd, const char* to, int flags) {
    Where b = locate(newdirfd, to);
    if (b.dir < 0) return real_linkat(olddirfd, from, newdirfd, to, flags);
    struct stat st;
    int have;
    if ((flags & AT_EMPTY_PATH) && (!from || !*from)) {
        have = fstat(olddirfd, &st) == 0;
    } else {
        Where a = locate(olddirfd, from);
        have = (flags & AT_SYMLINK_FOLLOW) ? stat(a.full, &st) == 0 : lstat(a.full, &st) == 0;
    }
    count("link", "name", b.full);
    int r = real_linkat(olddirfd, from, newdirfd, to, flags);
    if (r == 0 && have) logChange(b.dir, SET, b.name, NULL, identify(b.full, &st));
    return r;
}
int link(const char* from, const char* to) {
    load_linkat();
    BEGIN(link)(from, to);
    LOCKED();
    int r = linkCommon(AT_FDCWD, from, AT_FDCWD, to, 0);
    UNLOCKED(r);
}
int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
    BEGIN(linkat)(fd1, from, fd2, to, flags);
    LOCKED();
    int r = linkCommon(fd1, from, fd2, to, flags);
    UNLOCKED(r);
}

// unlink, unlinkat, remove and rmdir: a name goes.
static int removeCommon(int dirfd, const char* path, int flags, int how) {
    load_unlinkat();
    load_remove();
    load_rmdir();
    Where w = locate(dirfd, path);
    if (w.dir >= 0) count(how == 0 ? "unlink" : how == 1 ? "remove" : "rmdir", "name", w.full);
    int r = how == 0 ? real_unlinkat(dirfd, path, flags) : how == 1 ? real_remove(path) : real_rmdir(path);
    if (r == 0 && w.dir >= 0) logChange(w.dir, DEL, w.name, NULL, -1);
    return r;
}
int unlink(const char* path) {
    BEGIN(unlink)(path);
    LOCKED();
    int r = removeCommon(AT_FDCWD, path, 0, 0);
    UNLOCKED(r);
}
int unlinkat(int dirfd, const char* path, int flags) {
    BEGIN(unlinkat)(dirfd, path, flags);
    LOCKED();
    int r = removeCommon(dirfd, path, flags, 0);
    UNLOCKED(r);
}
int remove(const char* path) {
    BEGIN(remove)(path);
    LOCKED();
    int r = removeCommon(AT_FDCWD, path, 0, 1);
    UNLOCKED(r);
}
int rmdir(const char* path) {
    BEGIN(rmdir)(path);
    LOCKED();
    int r = removeCommon(AT_FDCWD, path, 0, 2);
    UNLOCKED(r);
}

static int mkdirCommon(int dirfd, const char* path, mode_t mode) {
    load_mkdirat();
    Where w = locate(dirfd, path);
    if (w.dir >= 0) count("mkdir", "name", w.full);
    int r = real_mkdirat(dirfd, path, mode);
    struct stat st;
    if (r == 0 && w.dir >= 0 && lstat(w.full, &st) == 0) logChange(w.dir, SET, w.name, NULL, add(st.st_ino, 1));
    return r;
}
int mkdir(const char* path, mode_t mode) {
    BEGIN(mkdir)(path, mode);
    LOCKED();
    int r = mkdirCommon(AT_FDCWD, path, mode);
    UNLOCKED(r);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    BEGIN(mkdirat)(dirfd, path, mode);
    LOCKED();
    int r = mkdirCommon(dirfd, path, mode);
    UNLOCKED(r);
}

// fsync and fdatasync: a file's data, or a folder's entries, become durable as they are now.
static int syncCommon(int fd, int data) {
    struct stat st;
    int id = ofFd(fd, &st);
    char path[PATH_MAX];
    if (id < 0 || fdPath(fd, path, sizeof path) != 0) return data ? real_fdatasync(fd) : real_fsync(fd);
    count(data ? "fdatasync" : "fsync", "sync", path);
    int r = data ? real_fdatasync(fd) : real_fsync(fd);
    if (r != 0) return r;
    if (ids[id].isDir) {
        folderSynced(id, path);
    } else {
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        size_t len;
        char* bytes = slurp(self, &len);
        setData(id, bytes, len);
    }
    return r;
}
int fsync(int fd) {
    load_fdatasync();
    BEGIN(fsync)(fd);
    LOCKED();
    int r = syncCommon(fd, 0);
    UNLOCKED(r);
}
int fdatasync(int fd) {
    load_fsync();
    BEGIN(fdatasync)(fd);
    LOCKED();
    int r = syncCommon(fd, 1);
    UNLOCKED(r);
}

// syncfs and sync: everything becomes durable as it is now.
static void allSynced(const char* call) {
    count(call, "sync", root);
    walkSynced(root, 0);
    for (int i = 0; i < nchanges; ++i) changes[i].synced = 1;
}
int syncfs(int fd) {
    BEGIN(syncfs)(fd);
    LOCKED();
    struct stat st;
    int r;
    if (fstat(fd, &st) == 0 && st.st_dev == rootDev) {
        allSynced("syncfs");
        r = real_syncfs(fd);
    } else {
        r = real_syncfs(fd);
    }
    UNLOCKED(r);
}
void sync(void) {
    load_sync();
    if (inside || !ready) {
        real_sync();
        return;
    }
    LOCKED();
    allSynced("sync");
    real_sync();
    inside = 0;
    pthread_mutex_unlock(&lock);
}

// ---------------------------------------------------------------------------------------------
// Start and end

__attribute__((constructor)) static void start(void) {
    const char* r = getenv("PCUT_ROOT");
    if (!r || !*r || !realpath(r, root)) return;
    struct stat st;
    if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    rootDev = st.st_dev;
    inside = 1;
    load_open();
    load_openat();
    load_write();
    load_mkdir();
    load_link();
    load_unlink();
    load_rmdir();
    load_rename();
    load_fsync();
    load_fdatasync();
    identify(root, &st);  // identity 0: the root, and all it holds as it is now (taken as durable)
    inside = 0;
    const char* v;
    if ((v = getenv("PCUT_CUT"))) cutAt = atol(v);
    if ((v = getenv("PCUT_MODEL"))) model = !strcmp(v, "ordered") ? 1 : !strcmp(v, "random") ? 2 : 0;
    if ((v = getenv("PCUT_SEED"))) seed ^= strtoull(v, NULL, 10) * 0x9E3779B97F4A7C15ull;
    if (!seed) seed = 1;
    if ((v = getenv("PCUT_STATUS"))) exitStatus = atoi(v);
    if ((v = getenv("PCUT_LOG"))) logFd = real_open(v, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ready = 1;
}

__attribute__((destructor)) static void end(void) {
    if (!ready) return;
    pthread_mutex_lock(&lock);
    inside = 1;
    if (cutAt == counted + 1) cut();
    const char* v = getenv("PCUT_COUNT");
    if (v) {
        int fd = real_open(v, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        char text[32];
        int n = snprintf(text, sizeof text, "%ld\n", counted);
        if (fd >= 0) {
            real_write(fd, text, (size_t)n);
            close(fd);
        }
    }
    ready = 0;
    inside = 0;
    pthread_mutex_unlock(&lock);
}
