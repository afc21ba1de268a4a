// Installer front-end protocol: writing tags and reading answers.
#include "feproto.h"

#include <stdarg.h>
#include <string.h>

static FILE *fe_in = stdin;
static FILE *fe_out = stdout;
static FILE *fe_err = stderr;

void fe_init(void) {
  setvbuf(stdin, NULL, _IONBF, 0);
  setvbuf(stdout, NULL, _IONBF, 0);
  fe_in = stdin;
  fe_out = stdout;
  fe_err = stderr;
}

void fe_set_streams(FILE *in, FILE *out, FILE *err) {
  if (in != NULL) fe_in = in;
  if (out != NULL) fe_out = out;
  if (err != NULL) fe_err = err;
}

// Writes a whole tag at once and flushes it.
static void put_tag(const char *text, size_t len) {
  fwrite(text, 1, len, fe_out);
  fflush(fe_out);
}

static void tagf(const char *fmt, ...) FE_PRINTF(1, 2);
static void tagf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(fe_out, fmt, ap);
  va_end(ap);
  fflush(fe_out);
}

FE_PRINTF(2, 0) static void message(const char *open, const char *fmt, va_list ap) {
  static const char close[] = "'>\n";
  char buf[FE_MESSAGE_MAX + 1];
  size_t open_len = strlen(open);
  size_t room = FE_MESSAGE_MAX - open_len - (sizeof(close) - 1);  // text characters
  memcpy(buf, open, open_len);
  int n = vsnprintf(buf + open_len, room + 1, fmt, ap);
  size_t text = n < 0 ? 0 : ((size_t)n > room ? room : (size_t)n);
  memcpy(buf + open_len + text, close, sizeof(close) - 1);
  put_tag(buf, open_len + text + sizeof(close) - 1);
}

void fe_message(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  message("<MESSAGE '", fmt, ap);
  va_end(ap);
}

void fe_verbose(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  message("<VERBOSEMESSAGE '", fmt, ap);
  va_end(ap);
}

void fe_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(fe_err, fmt, ap);
  va_end(ap);
  fflush(fe_err);
}

// Reads one answer line whole; keeps at most size - 2 characters of it.
static int read_answer(char *buf, size_t size) {
  size_t keep = size >= 2 ? size - 2 : 0;
  size_t n = 0;
  int c;
  int ended = 0;
  int last = -1;  // last character of the line before its line feed
  size_t total = 0;
  while ((c = getc(fe_in)) != EOF) {
    if (c == '\n') {
      ended = 1;
      break;
    }
    // Keep one character beyond the limit, so that a line of exactly keep
    // characters plus a carriage return still loses only the carriage return.
    if (n < keep + 1 && n + 1 < size) buf[n++] = (char)c;
    last = c;
    total++;
  }
  if (ended && last == '\r' && total <= n) n--;
  if (n > keep) n = keep;
  if (size > 0) buf[n] = '\0';
  // The answer is a C string from here on: a line that starts with NUL is empty.
  return size > 0 && buf[0] != '\0';
}

int fe_ask_var(const char *name, char *buf, size_t size) {
  if (buf == NULL || size == 0) return 0;
  tagf("<GETVAR %s>\n", name);
  return read_answer(buf, size);
}

int fe_ask_bool(const char *name, int *value) {
  char buf[FE_BOOL_ANSWER];
  if (!fe_ask_var(name, buf, sizeof(buf))) return 0;
  switch (buf[0]) {
    case 'Y': case 'y': case '1':
      *value = 1;
      return 1;
    case 'N': case 'n': case '0':
      *value = 0;
      return 1;
    case 'O': case 'o':
      *value = buf[1] == 'N' || buf[1] == 'n';
      return 1;
    default:
      return 0;
  }
}

void fe_set_var(const char *name, const char *value) {
  tagf("<SETVAR var=\"%s\" value='%s'>\n", name, value);
}

void fe_input_dir(const char *var, const char *label, const char *def) {
  tagf("<INPUTDIR var=%s label='%s' default='%s'>\n", var, label, def);
}

void fe_input_choice(const char *var, const char *label) {
  tagf("<INPUTCHOICE var=%s label='%s' choices='Yes:No'>\n", var, label);
}

void fe_extract_file(const char *src, const char *dest) {
  tagf("<EXTRACTFILE src='%s' dest='%s'>\n", src, dest);
}

int fe_sync(void) {
  char answer[FE_BOOL_ANSWER];
  put_tag("<SYNC>\n", 7);
  if (read_answer(answer, sizeof(answer))) return strncmp(answer, "FAILED", 6) != 0;
  // An empty answer is a plain acknowledgement; the end of the input means the front
  // end is gone and cannot have carried out what was asked.
  return !feof(fe_in) && !ferror(fe_in);
}

void fe_set_log_file(const char *location) { tagf("<SETLOGFILE location='%s'>\n", location); }

int fe_get_log_file(char *buf, size_t size) {
  put_tag("<GETLOGFILE var=logfile>\n", 25);
  return fe_ask_var("logfile", buf, size);
}

void fe_journal(const char *path) { tagf("<JOURNAL file='%s'>\n", path); }

void fe_set_lock_file(const char *name) { tagf("<SETLOCKFILE file='%s'>\n", name); }

int fe_get_lock_file(char *buf, size_t size) {
  put_tag("<GETLOCKFILE var=lockfile>\n", 27);
  return fe_ask_var("lockfile", buf, size);
}

void fe_begin(const char *long_name, const char *version, const char *patch_name,
              const char *copyright, int silent, const char *image_id) {
  tagf("<BEGIN title=\"%s %s%s%s%sInstaller\"  copyright=\"%s\"  silent=%s  imageid=%s>\n",
       long_name, version, version[0] != '\0' ? " " : "", patch_name,
       patch_name[0] != '\0' ? " " : "", copyright != NULL ? copyright : "(null)",
       silent ? "Y" : "N", image_id);
}

void fe_begin_list(void) { put_tag("<BEGIN title=\"Component List\">\n", 31); }
