/*
 * morvask.h: the C interface to VFS archives (libmorvask). C99; usable from C++ and from
 * any language that calls C.
 *
 *   morvask_archive *a;
 *   int status = morvask_open("data.vfs", MORVASK_READ, &a);
 *   if (status < 0) { fprintf(stderr, "%s\n", morvask_strerror(status)); return 1; }
 *   morvask_entry *e;
 *   while ((status = morvask_next_entry(a, &e)) == MORVASK_ENTRY)
 *       puts(morvask_entry_path(e));
 *   if (status < 0) fprintf(stderr, "%s\n", morvask_error_string(a));
 *   morvask_close(a);
 *
 * Statuses. Every call that can fail returns an int status: MORVASK_OK (0), or
 * MORVASK_ENTRY / MORVASK_END from morvask_next_entry, or one of the MORVASK_ERR_ codes,
 * all below 0. morvask_strerror() gives the text of any status; morvask_error_string()
 * the last failure of a handle with the path it concerns.
 *
 * Opening. MORVASK_READ takes the archive's shared lock, MORVASK_WRITE its exclusive
 * lock, both held until morvask_close; a lock another run holds is not waited for
 * (MORVASK_ERR_BUSY). A change an earlier run left unfinished is put back first, so a
 * reader sees exactly the old or exactly the new tree.
 *
 * Paths inside the archive are names from the root down, separated by '/' or '\\'; the
 * paths handed out are joined with '/'. Paths on the disk are the system's bytes.
 *
 * Walking. morvask_next_entry walks the tree depth first in stored order, with bounds
 * that end it on any archive: a damaged tree (a folder that holds itself, a cycle, ...)
 * ends the walk with an error status, after the entries before the damage.
 *
 * Changing (MORVASK_WRITE). morvask_put, morvask_put_file, morvask_make_directory,
 * morvask_delete and morvask_rename change the tree that morvask_commit writes; nothing
 * is written before. The commit goes through a rollback journal: whatever stops it (a
 * crash, a power loss), the archive holds the old tree or the new one. A failed commit
 * drops the changes. morvask_close drops changes not committed.
 *
 * Memory. Buffers are the caller's. Strings the library hands out (entry paths, error
 * strings) belong to the handle and stay valid until the next call on that handle that
 * says it replaces them, or morvask_close. Nothing needs freeing but the handle.
 *
 * Threads. One handle is used by one thread at a time. Any number of handles, on any
 * threads, may read one archive at once. morvask_strerror may be called from any thread.
 *
 * No exception, signal or exit ever leaves the library: exhausted memory is
 * MORVASK_ERR_OUT_OF_MEMORY.
 */
#ifndef MORVASK_H
#define MORVASK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(MORVASK_BUILDING)
#define MORVASK_API __declspec(dllexport)
#else
#define MORVASK_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define MORVASK_API __attribute__((visibility("default")))
#else
#define MORVASK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An open archive. */
typedef struct morvask_archive morvask_archive;
/* One entry of a walk, owned by its handle. */
typedef struct morvask_entry morvask_entry;

enum {
    MORVASK_OK = 0,
    MORVASK_ENTRY = 1, /* morvask_next_entry: an entry */
    MORVASK_END = 2,   /* morvask_next_entry: no more entries */

    /* Opening */
    MORVASK_ERR_CANNOT_OPEN = -1,
    MORVASK_ERR_BUSY = -2,
    MORVASK_ERR_CANNOT_OPEN_TO_WRITE = -3,
    MORVASK_ERR_CANNOT_PUT_BACK = -4,
    MORVASK_ERR_JOURNAL_DAMAGED = -5,
    MORVASK_ERR_FOREIGN_JOURNAL = -6,
    MORVASK_ERR_SHORT_HEADER = -7,
    MORVASK_ERR_WRONG_VERSION = -8,
    MORVASK_ERR_UNSUPPORTED_NAME_LENGTH = -9,
    MORVASK_ERR_UNSUPPORTED_WINDOW_SIZE = -10,
    MORVASK_ERR_SHORT_BLOCK_TABLE = -11,
    MORVASK_ERR_SHORT_ROOT_TABLE = -12,

    /* Damaged data */
    MORVASK_ERR_BROKEN_CHAIN = -13,
    MORVASK_ERR_ZERO_BLOCK_SIZE = -14,
    MORVASK_ERR_TOO_MANY_BLOCKS = -15,
    MORVASK_ERR_SHORT_LENGTH_FIELD = -16,
    MORVASK_ERR_CHUNK_PAST_END = -17,
    MORVASK_ERR_INFLATE_BUF = -18,
    MORVASK_ERR_INFLATE_MEM = -19,
    MORVASK_ERR_INFLATE_DATA = -20,
    MORVASK_ERR_INFLATE_UNKNOWN = -21,
    MORVASK_ERR_BAD_ENTRY_NAME = -22,
    MORVASK_ERR_ENTRY_PATH_TOO_LONG = -23,
    MORVASK_ERR_DIRECTORY_NOT_FOUND = -24,
    MORVASK_ERR_UNKNOWN_TYPE = -25,
    MORVASK_ERR_DIRECTORY_LOOP = -26,
    MORVASK_ERR_DATA_REPLAYED = -27,
    MORVASK_ERR_TOO_MANY_RECORDS = -28,

    /* Paths and changes */
    MORVASK_ERR_NOT_FOUND = -29,
    MORVASK_ERR_ALREADY_EXISTS = -30,
    MORVASK_ERR_NOT_A_DIRECTORY = -31,
    MORVASK_ERR_IS_A_DIRECTORY = -32,
    MORVASK_ERR_EMPTY_NAME = -33,
    MORVASK_ERR_NAME_TOO_LONG = -34,
    MORVASK_ERR_NAME_HAS_BACKSLASH = -35,
    MORVASK_ERR_NAME_HAS_SLASH = -36,
    MORVASK_ERR_NAME_HAS_ZERO_BYTE = -37,
    MORVASK_ERR_NAME_IS_DOT = -38,
    MORVASK_ERR_PATH_TOO_LONG = -39,
    MORVASK_ERR_PATH_TOO_DEEP = -40,
    MORVASK_ERR_INTO_ITSELF = -41,
    MORVASK_ERR_TOO_LARGE = -42,
    MORVASK_ERR_PAST_TWO_GIB = -43,
    MORVASK_ERR_DAMAGED = -44,
    MORVASK_ERR_NOT_AN_ARCHIVE = -45,
    MORVASK_ERR_CANNOT_READ = -46,
    MORVASK_ERR_SOURCE_FAILED = -47,
    MORVASK_ERR_JOURNAL_FAILED = -48,
    MORVASK_ERR_WRITE_FAILED = -49,
    MORVASK_ERR_ROLLBACK_FAILED = -50,
    MORVASK_ERR_NOT_CONFIRMED = -51,

    /* The interface's own */
    MORVASK_ERR_READ_ONLY = -52,
    MORVASK_ERR_PENDING_CHANGES = -53,
    MORVASK_ERR_CANNOT_WRITE_OUTPUT = -54,
    MORVASK_ERR_INVALID_ARGUMENT = -55,
    MORVASK_ERR_OUT_OF_MEMORY = -56,
    MORVASK_ERR_UNUSABLE = -57,
    MORVASK_ERR_INTERNAL = -58
};
/* The lowest status: every status lies in MORVASK_LOWEST_STATUS ... MORVASK_END. */
#define MORVASK_LOWEST_STATUS MORVASK_ERR_INTERNAL

/* Access modes of morvask_open. */
#define MORVASK_READ 0
#define MORVASK_WRITE 1

/* Entry kinds. */
#define MORVASK_FILE 1
#define MORVASK_DIRECTORY 2

/* The library's version, "1.0.0". */
MORVASK_API const char *morvask_version(void);

/* A short English text for `status`, for every status; "unknown status" for a number no
 * status has. Never NULL; static. */
MORVASK_API const char *morvask_strerror(int status);

/* Opens the archive at `path` with `mode` (MORVASK_READ or MORVASK_WRITE) and sets *archive
 * to its handle; on failure *archive is NULL. */
MORVASK_API int morvask_open(const char *path, int mode, morvask_archive **archive);

/* Makes a new, empty archive at `path` with blocks of `block_size` bytes (1 ... 65536)
 * and opens it for writing. MORVASK_ERR_ALREADY_EXISTS when something is at `path`. */
MORVASK_API int morvask_create(const char *path, uint32_t block_size, morvask_archive **archive);

/* Writes the archive at `path` anew (blocks contiguous, no unused ones, stored bytes
 * copied as they are) and puts it in place of the old one in one step. */
MORVASK_API int morvask_compact(const char *path);

/* Closes the handle, dropping changes not committed. NULL is allowed. */
MORVASK_API void morvask_close(morvask_archive *archive);

/* The last failure on this handle as a text with the path it concerns ("" when none).
 * Valid until the next failing call on the handle. */
MORVASK_API const char *morvask_error_string(const morvask_archive *archive);

/* Starts the walk anew, over the entries below the folder `prefix` (NULL or "": the
 * whole tree). morvask_next_entry starts a walk of the whole tree by itself. */
MORVASK_API int morvask_walk(morvask_archive *archive, const char *prefix);

/* The next entry of the walk: MORVASK_ENTRY with *entry set (valid until the next call
 * of morvask_walk, morvask_commit or morvask_close), MORVASK_END after the last, or the
 * status of the damage that ends the walk. */
MORVASK_API int morvask_next_entry(morvask_archive *archive, morvask_entry **entry);

MORVASK_API const char *morvask_entry_path(const morvask_entry *entry);
/* MORVASK_FILE or MORVASK_DIRECTORY. */
MORVASK_API int morvask_entry_kind(const morvask_entry *entry);
/* 1 when stored as compressed chunks, 0 otherwise. */
MORVASK_API int morvask_entry_is_compressed(const morvask_entry *entry);
/* Bytes the entry takes in the archive (a folder: its table). */
MORVASK_API uint64_t morvask_entry_stored_size(const morvask_entry *entry);

/* The content's length of the file `path` (inflated, for a compressed file: the first
 * call reads every chunk once). */
MORVASK_API int morvask_size(morvask_archive *archive, const char *path, uint64_t *size);

/* Copies up to `size` bytes of the content of the file `path` from `offset` on into
 * `buffer` and sets *got to how many (fewer only at the end of the content, 0 from there
 * on). Costs only the blocks or chunks the range touches. */
MORVASK_API int morvask_read_at(morvask_archive *archive, const char *path, uint64_t offset, void *buffer,
                                size_t size, size_t *got);

/* Writes the content of the file `path` to the file `destination` on the disk, which it
 * replaces whole or not at all. */
MORVASK_API int morvask_extract(morvask_archive *archive, const char *path, const char *destination);

/* Compressing threads for the puts that follow (1 when never set). */
MORVASK_API int morvask_set_threads(morvask_archive *archive, unsigned threads);

/* Makes `path` a file holding the `size` bytes at `data` (copied), replacing a file there
 * and making missing folders. `level` 0 stores it as it is; 1 (fastest) ... 9 (smallest)
 * compresses it, and stores it compressed when that takes fewer bytes. */
MORVASK_API int morvask_put(morvask_archive *archive, const char *path, const void *data, size_t size,
                            int level);

/* The same with the content of the file `source` on the disk (not through a symbolic
 * link); a stored file is read again at the commit. */
MORVASK_API int morvask_put_file(morvask_archive *archive, const char *path, const char *source, int level);

/* Makes `path` a folder, with its parents; nothing when it is one already. */
MORVASK_API int morvask_make_directory(morvask_archive *archive, const char *path);

/* Removes the entry `path`, a folder with everything below it. */
MORVASK_API int morvask_delete(morvask_archive *archive, const char *path);

/* Moves the entry `from` to `to`, making missing parents of `to`. */
MORVASK_API int morvask_rename(morvask_archive *archive, const char *from, const char *to);

/* Writes the changes in place, crash-safely (see above). */
MORVASK_API int morvask_commit(morvask_archive *archive);

#ifdef __cplusplus
}
#endif

#endif /* MORVASK_H */
