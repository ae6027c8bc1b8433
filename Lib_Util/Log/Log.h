/* The agent's logging library, as far as the libraries it loads use it.
 *
 * A component logs with PrintAndWriteLog(TransId(level), __FILE__, __func__,
 * "<line>", "<LevelName>", format, ...). The agent opens one log per process
 * with OpenLog(); lines go to that file. Tests may add a sink that receives
 * every formatted line. */
#ifndef LIB_UTIL_LOG_H
#define LIB_UTIL_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void* LOGHANDLE;

typedef enum { Debug = 0, Normal = 1, Warning = 2, Error = 3, Alarm = 4, Fatal = 5 } LogLevel;

/* The code under which PrintAndWriteLog files a line of this level. */
int TransId(LogLevel level);

/* Formats one line and appends it to the open log (and to the sink, if any).
 * Returns the number of bytes of the message text, or -1 when nothing was
 * written. */
int PrintAndWriteLog(int code, const char* file, const char* func, const char* line,
                     const char* level, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

/* Opens (appends to) the log file at path and returns its handle, or null.
 * Lines of a level below min_level are dropped. One log is open at a time.
 * A missing file is made with mode 0600; an existing one is used only when it
 * is a regular file (not a symbolic link) of the running user, with no other
 * name, that neither its group nor others may write (and it is made 0600).
 * Otherwise (and when it cannot be opened) the result is null, with one
 * line on standard error. */
LOGHANDLE OpenLog(const char* path, LogLevel min_level);
void CloseLog(LOGHANDLE handle);

/* A sink sees every line as (level name, message text after formatting), on
 * the thread that logs it and outside the log's lock: it may log, and call
 * what logs, itself; a line logged from inside a sink goes to the file only.
 * SetLogSink returns once the calls of the sink it replaces have ended
 * (except those of its own thread, when called from a sink). */
typedef void (*LogSink)(void* context, const char* level, const char* message);
void SetLogSink(LogSink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif /* LIB_UTIL_LOG_H */
