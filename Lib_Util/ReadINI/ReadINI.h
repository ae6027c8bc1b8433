/* Minimal INI lookup used by the library at start-up.
 *
 * Results live in one shared static buffer: a returned text is valid until the
 * next lookup starts, and the lookups must not run concurrently. */
#ifndef LIB_UTIL_READINI_H
#define LIB_UTIL_READINI_H

#ifndef BRENMOOR_EXPORT
#define BRENMOOR_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The text after the first "=" of the first line, after the "[title]" header
 * line, that contains key; an empty text when the file or the key is missing.
 * Only a regular file of at most 64 KiB is read, opened without following a
 * symbolic link and without blocking, and only when it belongs to the running
 * user and neither its group nor others may write it; anything else (a link,
 * a FIFO, a device, another user's file) counts as a missing file.
 * Never null; callers must not write into or free the result. */
BRENMOOR_EXPORT char* GetIniKeyString(const char* title, const char* key, const char* filename);

/* GetIniKeyString converted as a base-10 integer (0 when there is no number). */
BRENMOOR_EXPORT int GetIniKeyInt(const char* title, const char* key, const char* filename);

/* Writes the directory of the running program (as it was started, with its
 * final "/") followed by pFileName into buf. buf must hold at least 261 bytes;
 * the result is cut to 260 characters and always terminated. Returns 0. */
BRENMOOR_EXPORT int GetCurrentPath(char* buf, const char* pFileName);

#ifdef __cplusplus
}
#endif

#endif /* LIB_UTIL_READINI_H */
