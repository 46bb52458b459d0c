/* The log of the power-cut test's recorder (recorder.c), as the test reads
 * it back: one header per call, then its name or names, then the bytes it
 * wrote. Every name is a file's name in the recorded directory. */
#pragma once

#include <stdint.h>

enum {
    RECORD_CREATE = 1, /* name: a new file, or one moved in from elsewhere */
    RECORD_MKDIR,      /* name: a new directory */
    RECORD_WRITE,      /* offset, data */
    RECORD_SIZE,       /* offset: the file's size after the call */
    RECORD_SYNC,       /* the file's data and size, or the directory's names, are on the disk */
    RECORD_RENAME,     /* name to name2; inode: the file moved */
    RECORD_LINK,       /* name2 made another name of name's file */
    RECORD_UNLINK,     /* name */
    RECORD_MAPPED,     /* name: a file mapped shared and writable, which the model cannot follow */
    RECORD_MARK        /* data: the test's own note of where its steps began and ended */
};

struct record_header {
    uint32_t kind;
    uint32_t pid;
    uint64_t inode; /* the file's, for calls on a descriptor */
    uint64_t offset;
    uint64_t length; /* of the data */
    uint32_t name_length;
    uint32_t name2_length;
};
