/* Tressa: fetches a credential document and reads values out of it.
 *
 * Every text these functions return is allocated with malloc and belongs to
 * the caller, who releases it with free. The texts hold credentials: clear
 * them (explicit_bzero) before freeing them, as the library clears its own
 * copies. The functions report failure with a null result (Cred_LastFailure
 * tells why a fetch failed); the library writes nothing to stdout, stderr or
 * a log.
 *
 * Cred_GetCredential reads these environment variables at each call:
 *   TRESSA_CONNECT_TIMEOUT_MS  connect timeout for http(s), in milliseconds
 *                              (default 10000)
 *   TRESSA_TIMEOUT_MS          limit for a whole http(s) transfer, in
 *                              milliseconds (default 30000)
 *   TRESSA_CA_FILE             PEM file of the certificate authorities that
 *                              https trusts, instead of the system's store
 * A timeout that is not a positive whole number keeps its default. */
#ifndef LIB_UTIL_TRESSA_H
#define LIB_UTIL_TRESSA_H

#if defined(__GNUC__)
#define TRESSA_API __attribute__((visibility("default")))
#else
#define TRESSA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the credential document behind url, or null on any failure.
 *
 * url schemes:
 *   file://    a local file: "file:///abs/path" or "file://localhost/abs/path",
 *              percent escapes (%20) decoded. Only a regular file that is not
 *              itself a symbolic link is read, opened without blocking; when
 *              the caller runs as root, the file must belong to root and must
 *              not be writable by its group or others, every folder on its
 *              resolved path must belong to root and not be writable by its
 *              group or others (unless it has the sticky bit, as /tmp), and
 *              files of procfs and sysfs are refused
 *   http://, https://
 *              fetched with certificate and host name verification, redirects
 *              followed (at most 5; to http and https from http, to https
 *              only from https); any final status outside 200-299 is a
 *              failure. libcurl's proxy variables (http_proxy, https_proxy,
 *              ALL_PROXY, NO_PROXY) and SSLKEYLOGFILE apply
 * A document larger than 1 MiB, or one that holds a NUL byte, is a failure.
 *
 * auth: null for none, or the value of an HTTP Authorization header, such as
 * "Bearer <token>" or "Basic <base64>", sent with an http(s) request (and not
 * to another host after a redirect). It is ignored for file URLs. A value
 * holding a CR or LF is refused (null result). */
TRESSA_API char* Cred_GetCredential(const char* url, const char* auth);

/* Why the calling thread's last Cred_GetCredential failed, as a short text for
 * a person ("HTTP status 503", "Timeout was reached", "Couldn't connect to
 * server", "the file is a symbolic link", ...); empty after a success. It
 * never holds the URL, the Authorization value or any of the document. Valid
 * until the thread's next Cred_GetCredential call. */
TRESSA_API const char* Cred_LastFailure(void);

/* Returns the value at item in the JSON text doc, or null when doc is not
 * exactly one JSON value or holds no such item.
 *
 * item is a JSON Pointer (RFC 6901): "" is the whole document, "/a/b" the
 * member "b" of member "a", "~1" stands for "/" and "~0" for "~" inside a
 * name, and a decimal index without leading zeros picks an array element.
 * Member names match exactly, letter case included.
 *
 * The value comes back as text: a string's characters without quotes, an
 * integer without a fraction ("1883"), another number as cJSON prints it,
 * "true" or "false", an object or array as compact JSON. JSON null counts as
 * absent (null result).
 *
 * A string holding U+0000 (the escape "\u0000") cannot come back as a C
 * text: when the value asked for holds one, or a member name on the way to
 * it does, the call refuses with a null result and sets errno to EILSEQ.
 * A number of magnitude 2^53 or more cannot be given back as written (a
 * double stands for several such numbers): refused with a null result and
 * errno ERANGE. errno is left alone otherwise. */
TRESSA_API char* Cred_ParseCredential(const char* doc, const char* item);

#ifdef __cplusplus
}
#endif

#endif /* LIB_UTIL_TRESSA_H */
