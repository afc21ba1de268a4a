// Installer front-end protocol: tags on standard output, answers on standard input,
// a plain log on standard error. Every tag and log line is flushed at once.
#pragma once
#include <stddef.h>
#include <stdio.h>

#if defined(__GNUC__)
#define FE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define FE_PRINTF(f, a)
#endif

#define FE_MESSAGE_MAX 1023  // longest MESSAGE or VERBOSEMESSAGE tag, framing included
#define FE_BOOL_ANSWER 16    // buffer for a boolean answer

// Makes standard input and output unbuffered and uses them (and standard error).
void fe_init(void);
// Uses other streams (tests); NULL keeps the current one.
void fe_set_streams(FILE *in, FILE *out, FILE *err);

// "<MESSAGE '...'>": the formatted text, cut so that the tag fits FE_MESSAGE_MAX
// characters with its closing "'>\n".
void fe_message(const char *fmt, ...) FE_PRINTF(1, 2);
void fe_verbose(const char *fmt, ...) FE_PRINTF(1, 2);
// One log line on standard error, exactly as formatted.
void fe_log(const char *fmt, ...) FE_PRINTF(1, 2);

// GETVAR name, then one answer line: at most size - 2 characters are kept (the rest
// of a longer line is read and dropped), a line feed and a carriage return before it
// are removed. 1 when the answer is not empty, else 0 (buf is then "").
int fe_ask_var(const char *name, char *buf, size_t size);
// GETVAR name read as a boolean: Y, y, 1 true; N, n, 0 false; "on" true and other
// words starting with O false. 1 and *value set when answered, else 0 and *value kept.
int fe_ask_bool(const char *name, int *value);

void fe_set_var(const char *name, const char *value);
void fe_input_dir(const char *var, const char *label, const char *def);
void fe_input_choice(const char *var, const char *label);
void fe_extract_file(const char *src, const char *dest);
// SYNC, then waits for its answer line. 0 when the front end reports that an earlier
// request failed (an answer starting with "FAILED") or is gone (end of input); 1
// for any other answer.
int fe_sync(void);
void fe_set_log_file(const char *location);
// GETLOGFILE, then the answer to GETVAR logfile.
int fe_get_log_file(char *buf, size_t size);
void fe_journal(const char *path);
void fe_set_lock_file(const char *name);
// GETLOCKFILE, then the answer to GETVAR lockfile; empty means the lock is not held.
int fe_get_lock_file(char *buf, size_t size);

// BEGIN of an installation run; the title is long name, version, patch name and
// "Installer" separated by blanks (empty parts leave no blank). A NULL copyright is
// shown as "(null)".
void fe_begin(const char *long_name, const char *version, const char *patch_name,
              const char *copyright, int silent, const char *image_id);
// BEGIN of a component listing.
void fe_begin_list(void);
