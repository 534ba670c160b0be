/*
 * Uses the installed C interface (libmorvask) as a C program would.
 *
 *   c_consumer ARCHIVE
 *       lists the archive: one entry a line, "d" or "f", the stored size, the path;
 *       a damaged tree ends the listing with status 1
 *   c_consumer ARCHIVE PATH OFFSET COUNT
 *       writes COUNT bytes of the content of the file PATH, from OFFSET on, to
 *       standard output
 *   c_consumer ARCHIVE PATH --replace FILE LEVEL
 *       replaces (or adds) the file PATH with the content of FILE, compressed at LEVEL
 *       (0: stored), and commits
 *
 * Exit status 0 on success, 1 on any failure (said on standard error), 2 for a wrong
 * command line.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <morvask/morvask.h>

static int fail(morvask_archive *archive, int status) {
    fprintf(stderr, "c_consumer: %s\n", archive != NULL ? morvask_error_string(archive) : morvask_strerror(status));
    morvask_close(archive);
    return 1;
}

static int list(morvask_archive *archive) {
    morvask_entry *entry;
    int status;
    while ((status = morvask_next_entry(archive, &entry)) == MORVASK_ENTRY) {
        printf("%c %" PRIu64 " %s\n", morvask_entry_kind(entry) == MORVASK_DIRECTORY ? 'd' : 'f',
               morvask_entry_stored_size(entry), morvask_entry_path(entry));
    }
    if (status != MORVASK_END) return fail(archive, status);
    morvask_close(archive);
    return 0;
}

static int read_part(morvask_archive *archive, const char *path, const char *offset_text, const char *count_text) {
    const unsigned long long offset = strtoull(offset_text, NULL, 10);
    const size_t count = (size_t)strtoull(count_text, NULL, 10);
    char *buffer = malloc(count > 0 ? count : 1);
    size_t got = 0;
    int status;
    if (buffer == NULL) return fail(archive, MORVASK_ERR_OUT_OF_MEMORY);
    status = morvask_read_at(archive, path, offset, buffer, count, &got);
    if (status == MORVASK_OK) fwrite(buffer, 1, got, stdout);
    free(buffer);
    if (status != MORVASK_OK) return fail(archive, status);
    morvask_close(archive);
    return 0;
}

static int replace(morvask_archive *archive, const char *path, const char *source, const char *level_text) {
    int status = morvask_put_file(archive, path, source, atoi(level_text));
    if (status == MORVASK_OK) status = morvask_commit(archive);
    if (status != MORVASK_OK) return fail(archive, status);
    morvask_close(archive);
    return 0;
}

int main(int argc, char **argv) {
    morvask_archive *archive = NULL;
    const int replacing = argc == 6 && strcmp(argv[3], "--replace") == 0;
    int status;
    if (argc != 2 && argc != 5 && !replacing) {
        fprintf(stderr, "usage: c_consumer ARCHIVE [PATH OFFSET COUNT | PATH --replace FILE LEVEL]\n");
        return 2;
    }
    status = morvask_open(argv[1], replacing ? MORVASK_WRITE : MORVASK_READ, &archive);
    if (status != MORVASK_OK) return fail(NULL, status);
    if (argc == 2) return list(archive);
    if (replacing) return replace(archive, argv[2], argv[4], argv[5]);
    return read_part(archive, argv[2], argv[3], argv[4]);
}
