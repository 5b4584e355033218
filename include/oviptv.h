/* oviptv.h: the exported functions of the IPTV M3U source library,
 * libvelmora-orvanta-iptv-m3u-source-client.so (C calling convention, symbol version
 * OVIPTV_1.0, twenty exports: ovrch_get in ovrch.h and the functions below).
 *
 * Conventions: those of ovrch.h (ownership, NULL, output buffer, errors, threads, JSON), and:
 *  1. Lifetimes of the texts the library returns:
 *     - oviptv_version(), oviptv_runtime_type(): constants, valid for the life of the process.
 *     - oviptv_last_error(), oviptv_result_json(), oviptv_stats_json(): process-wide texts
 *       (the message and the document of whichever operation ended last on any thread, and
 *       the statistics), each replaced whole when an operation ends, never changed in place.
 *       A pointer one of them returned stays valid, its text unchanged, until the same thread
 *       has called that same function four more times, or ends.
 *  2. Threads: operations overlap. One on a fresh cached source never waits for another
 *     source's network exchange or index build; one on a stale source waits for its own
 *     source's exchange (overlapping validations of one URL may share it), and index builds
 *     take turns. Every answer is one that some serial order of the same calls gives, and the
 *     statistics count what happened. The last error and the result text belong to the
 *     process, not to a thread: a host may run an operation on one thread and read its answer
 *     on another, but when operations overlap the text may already be another thread's, so a
 *     host that runs several at once reads its own answer from its own `out_json`.
 *  3. Answers that do not fit: the operation returns OVRCH_E_BUFFER, leaves the empty string
 *     in a usable `out_json`, keeps the whole answer readable with oviptv_result_json(), and
 *     the message "output buffer too small: need N bytes" gives the size that would have
 *     sufficed, NUL included. So a host may pass `out_json` NULL to learn the size, or to read
 *     the answer from oviptv_result_json() alone. A failure's envelope that does not fit
 *     leaves the empty string and the failure's own code, never OVRCH_E_BUFFER. The one case
 *     that leaves `out_json` untouched: no memory to write the answer (OVRCH_E_PROTOCOL,
 *     "out of memory", no result text).
 *  4. Messages: at most 511 bytes of valid UTF-8 (a byte of a malformed sequence reads "?").
 *     A URL never stands in a message as written: its user name, password and "@" are left
 *     out and its query and fragment replaced by "?<redacted>". Answers are not messages:
 *     validate's "URL" and the stream URLs are given as the playlist and settings hold them.
 *
 * The settings document (`settings_json` of validate, list and stream_url by channel id): a
 * JSON object. Its member "URL" (matched exactly, with case; the first one counts) names the
 * playlist, an absolute http or https URL: scheme in any letter case, "//", a non-empty
 * authority without spaces, no control byte anywhere. "URL" absent, null or "" selects the
 * built-in default playlist, https://iptv-org.github.io/iptv/index.category.m3u. Every other
 * member is ignored (validate copies them into its answer). Errors, all OVRCH_E_CONFIG:
 * "settings_json is NULL", "settings_json is not a JSON object", "URL is not a string",
 * "URL is not an absolute http(s) URL: <URL>".
 *
 * The playlist behind the settings. Up to 4 playlist URLs are cached, each as the channel
 * index built from its last body. list and stream_url use an entry younger than the maximum
 * age (21600 s at load, see oviptv_cache_set_max_age) without any request; validate, and an
 * older entry, fetch again. A fetch is one GET through the backend's transport with the
 * header "User-Agent: velmora-iptv/1.1.0" and, when an earlier response to this URL carried
 * them, "If-None-Match" and "If-Modified-Since"; it follows up to 8 redirects (301, 302, 303,
 * 307, 308). A 304, or a body equal to the one the entry was built from, keeps the entry. The
 * validators of up to 8 URLs are remembered, each with its body for the 304, but all these
 * bodies together hold at most 64 MiB: to make room the least recently used is forgotten first
 * (its next fetch then sends no conditional header). A fetch or build that fails drops the
 * URL's entry. Its failures (<URL> is the requested URL):
 *   OVRCH_E_NOTSUPPORTED  "the velmora_io carries no velmora_http transport (<URL>)"
 *   OVRCH_E_CONFIG        "URL too long (N bytes, limit 2047): <URL>"
 *   OVRCH_E_NETWORK       "network: <the transport's message> (<URL>)", or "network:
 *                         transport failure (<URL>)" when the transport gave none
 *   mapped from the final status, "HTTP <status> from <URL>": 401, 403 OVRCH_E_AUTH;
 *                         404, 410 OVRCH_E_NOTFOUND; 429 OVRCH_E_RATE; 0 (none), 408 and
 *                         500 to 599 OVRCH_E_NETWORK; any other non-2xx OVRCH_E_PROTOCOL
 *                         (a 3xx not followed, a 304 with nothing remembered)
 *   OVRCH_E_PROTOCOL      "redirect to a refused URL from <URL>" (a Location that is not,
 *                         once resolved, an absolute http(s) URL free of control bytes and
 *                         spaces; the target is not quoted), "body exceeds 64 MiB from
 *                         <URL>", "empty body from <URL>",
 *                         "empty body", "not an M3U playlist: <the parser's message>",
 *                         "not an M3U playlist (detected <format>)", "out of memory",
 *                         "out of memory while parsing"
 *
 * Channels and folders. The body is decoded to UTF-8: by its UTF-16 mark; else as UTF-8
 * (a few stray bytes read as CP1252); else by the charset of the response's Content-Type;
 * else as GBK, then CP1252, then ISO-8859-1; else byte for byte. Every string of an answer is
 * then repaired to UTF-8 (U+FFFD for a malformed byte). An entry of the playlist is a
 * channel when its location is an absolute URI of a scheme other than javascript, vbscript,
 * data, file, content, intent and android-app (any letter case), and it has a title or a
 * "tvg-name" (which stands in for an empty title); other entries are skipped and counted. A
 * "tvg-logo" of one of those schemes reads "". A channel's id is the 64-bit FNV-1a hash of
 * its location, the byte 0x1F and its "tvg-id", written as 16 lower-case hexadecimal digits.
 * When any channel has a "group-title", each group is a folder, in order of first appearance,
 * and channels without one go to the folder "Other"; otherwise the playlist is flat and its
 * root holds the channels. Within one folder, a channel with the location and "tvg-id" of an
 * earlier one is not listed again. A channel's User-Agent and Referer come from the
 * "#EXTVLCOPT:" lines "http-user-agent=", "http-referrer=" or "http-referer=" between the
 * previous entry's location line and its own (the last one wins), else from its attributes of
 * those names. A value a player could not send counts as absent: one holding a control
 * character (C0 but tab, DEL, U+0080 to U+009F, U+2028, U+2029) or longer than 4096 bytes.
 */
#ifndef OVIPTV_H
#define OVIPTV_H

#include "ovrch.h"
#include "velmora-io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Identity: constants, no lock. "1.1.0"; "IPTV" (the table's runtime_type); 35 (0x23, the
 * table's caps). */
OVIPTV_API const char *oviptv_version(void);
OVIPTV_API const char *oviptv_runtime_type(void);
OVIPTV_API int oviptv_caps(void);

/* The message of the last operation to end, of any thread: the failure's message, the
 * buffer message of OVRCH_E_BUFFER, or the empty string after a success and before any
 * operation. Never NULL; no lock; valid as convention 1 says. Calls other than the four
 * operations never set it. */
OVIPTV_API const char *oviptv_last_error(void);
/* The JSON text of the last operation to end, of any thread: its answer (also when it did
 * not fit the caller's buffer) or its error envelope; the empty string before any operation
 * and when memory ran out to write one. Never NULL; valid as convention 1 says. */
OVIPTV_API const char *oviptv_result_json(void);

/* Validate: read the settings, fetch the playlist afresh (conditionally), refuse one without
 * a channel, and answer the settings completed.
 *  - settings_json: the settings document; NULL is OVRCH_E_CONFIG "settings_json is NULL".
 *  - out_json, cap: the caller's buffer (ovrch.h, conventions 2 and 3).
 * Answer: the settings object, every member in its order and with its value, except that:
 * every "RuntimeType" is removed and "RuntimeType":"IPTV" appended; when the default URL was
 * taken, every "URL" is removed and "URL" with the default appended; when "ID" is absent, or
 * its first occurrence is null or "", every "ID" is removed and "ID" appended with a new
 * version-4 UUID (36 characters, lower-case hexadecimal). Any other "ID" stays as it is.
 *   {}  ->  {"RuntimeType":"IPTV","URL":"https://iptv-org.github.io/iptv/index.category.m3u",
 *            "ID":"1b4e28ba-2fa1-4d2b-a83f-1fd5f6b2c8e0"}      (a new "ID" at every call)
 * Errors: the settings' (above), OVRCH_E_CONFIG "no velmora_io backend", the fetch's (above),
 * OVRCH_E_PROTOCOL "playlist has no playable entries (N skipped)" or "out of memory". */
OVIPTV_API int oviptv_validate(const char *settings_json, char *out_json, int cap);

/* List one level of the folder tree, as a JSON array.
 *  - settings_json: the settings document; NULL is OVRCH_E_CONFIG "settings_json is NULL".
 *  - folder_id: NULL, "", "/" or "root" (exactly, with case) name the root. Any other text
 *    names a group by its name, with or without one leading "/": "/News" and "News" name the
 *    group News; a group named "root" is "/root", one named "A/B" is "/A/B". The text after a
 *    leading "/" is looked up first, then the whole text. Names match byte for byte.
 *  - out_json, cap: the caller's buffer.
 * Answer, for the root of a playlist with groups: one folder object per group, in order,
 *   {"id":"/News","name":"News","path":"/News","folder":true,"is_folder":true,"size":-1,
 *    "count":3}
 * with "count" the channels listed in it. For a group, or the root of a flat playlist: one
 * channel object per channel listed there, in playlist order,
 *   {"id":"9785a5d00149a8b1","name":"Deutsche Welle","path":"/News/9785a5d00149a8b1",
 *    "folder":false,"is_folder":false,"size":-1,"group":"News","tvg_id":"dw.de",
 *    "tvg_name":"","tvg_logo":"https://logos.example.com/dw.png",
 *    "stream_url":"https://streams.example.com/news/dw/master.m3u8"}
 * where a flat playlist's channels have the "path" "/<id>" and the "group" "". Every member
 * is always there; what the playlist does not give reads "". "id", "path", "group" and
 * "stream_url" hold the names as stored; "name" is a display name, in which "/" reads U+2215
 * and every control byte a space, so that it is one path segment.
 * Errors: the settings', OVRCH_E_CONFIG "no velmora_io backend", the fetch's,
 * OVRCH_E_NOTFOUND "folder not found" (no such group, or any other than the root of a flat
 * playlist), OVRCH_E_PROTOCOL "out of memory". */
OVIPTV_API int oviptv_list(const char *settings_json, const char *folder_id, char *out_json,
                           int cap);

/* Stream URL: the URL to play an entry with, and the headers the playlist asks the player to
 * send.
 *  - entry_json: a JSON object, read before the settings; NULL, not JSON, or not an object is
 *    OVRCH_E_CONFIG "entry_json is not a JSON object". Members are matched exactly, with case,
 *    the first of a name counting; other members are ignored. Its forms:
 *      {"id":"9785a5d00149a8b1"}  a string "id" of exactly 16 hexadecimal digits, in either
 *        case, looked up in the playlist of settings_json (cached or fetched as for list); the
 *        first channel with that id answers. A channel object from oviptv_list() is such an
 *        entry, and its "stream_url" is not used. An "id" string of another form, or one no
 *        channel has, is OVRCH_E_NOTFOUND "entry id not found", whatever else the entry holds.
 *      {"stream_url":"rtsp://cam.example/live"}, or {"url":"..."} when there is no string
 *        "stream_url": with no string "id", an absolute URI of any scheme (a scheme, ":",
 *        something after it, no control byte, and after "//" a non-empty authority without
 *        spaces), answered as it is with no headers. Neither the settings nor the backend is
 *        used: both may be NULL. No such URI is OVRCH_E_CONFIG "entry_json has neither id nor
 *        an absolute stream_url".
 *  - settings_json: the settings document, read only for an "id" entry.
 *  - out_json, cap: the caller's buffer.
 * Answer, members in this order:
 *   {"url":"https://streams.example.com/news/nhk/playlist.m3u8",
 *    "headers":{"User-Agent":"ExamplePlayer/2.0 (Linux)","Referer":"https://tv.example.com/"}}
 * "headers" is always there, each member only when the playlist gives the channel a value
 * for it: {} when it gives none, and always for a URL entry.
 * Errors: those above and, for an "id" entry, the settings', OVRCH_E_CONFIG "no velmora_io
 * backend" and the fetch's; OVRCH_E_PROTOCOL "out of memory". */
OVIPTV_API int oviptv_stream_url(const char *settings_json, const char *entry_json,
                                 char *out_json, int cap);

/* Always OVRCH_E_NOTSUPPORTED with "IPTV sources do not download": an IPTV source has nothing
 * to download. settings_json and config_json are not read (NULL is fine); the envelope goes
 * to out_json under the buffer contract, and it counts in the statistics' "errors". */
OVIPTV_API int oviptv_download(const char *settings_json, const char *config_json,
                               char *out_json, int cap);

/* The backend the four wrappers above pass to the handler table. At load none is selected;
 * then the wrappers use the native transport when the platform has one (this build has
 * none, so they have no backend). Each wrapper reads the selection once, at its start; a
 * selection changed meanwhile applies from the next call.
 *  - oviptv_set_io(io): copies the four fields of *io, so the record itself need not outlive
 *    the call; io->ctx and the functions it names must stay valid while selected. Nothing is
 *    checked here (a NULL http_get makes the operations report no backend). NULL returns to
 *    the native fallback. Always OVRCH_OK.
 *  - oviptv_use_curl(): selects the native transport; OVRCH_E_NOTSUPPORTED, selection and last
 *    error unchanged, when the platform has none (always, in this build).
 *  - oviptv_use_fake(): selects the scripted in-memory transport (oviptv_fake_*). Always
 *    OVRCH_OK.
 * Each takes only a short selection lock, never waiting for a running operation. */
OVIPTV_API int oviptv_set_io(const velmora_io *io);
OVIPTV_API int oviptv_use_curl(void);
OVIPTV_API int oviptv_use_fake(void);

/* The playlist cache. Neither waits for a network exchange; entries that operations still
 * read are freed when the last of them ends.
 *  - oviptv_cache_clear(): drops every entry and zeroes the cache counters of the statistics
 *    ("hits" to "vlcopt_mismatch"). The maximum age, the remembered validators and bodies
 *    (so the next fetch of a known URL is still conditional) and the "http" and "fake"
 *    counters stay.
 *  - oviptv_cache_set_max_age(seconds): how long an entry serves list and stream_url without
 *    a request, from each entry's next lookup on; 0 makes every lookup fetch (conditionally).
 *    A negative age is OVRCH_E_CONFIG and changes nothing; otherwise OVRCH_OK. */
OVIPTV_API void oviptv_cache_clear(void);
OVIPTV_API int oviptv_cache_set_max_age(int seconds);

/* The statistics document, never NULL, written anew by each call (conventions 1 and 2). Its
 * form, each value a decimal number:
 *   {"cache":{"hits":0,"misses":0,"revalidated":0,"parses":0,"evictions":0,"errors":0,
 *    "entries":0,"vlcopt_mismatch":0,"max_age_s":21600},"http":{"requests":0,
 *    "not_modified":0,"validators_stored":0,"transport_errors":0},"fake":{"calls":0}}
 * "hits": answers from a fresh entry; "misses": lookups of an uncached URL; "revalidated":
 * refetches that kept the entry; "parses": indexes built; "evictions": entries displaced for a
 * fifth URL; "errors": operations that ended with an error envelope; "entries": URLs cached
 * now (0 to 4); "vlcopt_mismatch": builds whose option scan met another number of entries than
 * the parser; "requests": fetches (redirects not counted again); "not_modified": 304s answered
 * from a remembered body; "validators_stored": responses remembered for their ETag or
 * Last-Modified; "transport_errors": fetches the transport failed; "calls": requests the
 * scripted transport received. The three parts are read one after another, so an operation
 * may end between them. Waits for no operation. */
OVIPTV_API const char *oviptv_stats_json(void);

/* The scripted in-memory transport that oviptv_use_fake() selects: it answers GET requests
 * from routes keyed by the exact URL and never touches the network. An unscripted URL answers
 * 404 with an empty body. These take the transport's own lock, never the operations', so they
 * may be called while an operation runs; the body or message is copied.
 *  - oviptv_fake_reset(): removes every route and zeroes the request counts.
 *  - oviptv_fake_set(url, http_code, body): GET url answers http_code with the strlen(body)
 *    bytes of body and no response headers. A URL scripted again takes the new answer and
 *    keeps its count. OVRCH_E_CONFIG for a NULL url or body; OVRCH_E_PROTOCOL when the route
 *    cannot be stored (256 URLs are scripted already, or no memory); else OVRCH_OK.
 *  - oviptv_fake_fail(url, transport_error): GET url fails in the transport with that message
 *    (NULL: "fake: transport failure"), so a fetch of it gives OVRCH_E_NETWORK. Codes as for
 *    oviptv_fake_set (a NULL message is fine).
 *  - oviptv_fake_calls(url): requests answered by the route of url (0 when it has none); NULL
 *    counts every request received since the last reset, unscripted ones included. The count
 *    is cut to 32 bits. */
OVIPTV_API void oviptv_fake_reset(void);
OVIPTV_API int oviptv_fake_set(const char *url, int http_code, const char *body);
OVIPTV_API int oviptv_fake_fail(const char *url, const char *transport_error);
OVIPTV_API int oviptv_fake_calls(const char *url);

/* Internal to the library and not exported from the .so (a host cannot link them): the
 * backends that oviptv_use_curl() and oviptv_use_fake() select. oviptv_io_curl() is NULL
 * without a native transport (always, in this build); oviptv_io_fake() is never NULL. Both
 * return tables that live for the whole process. */
const velmora_io *oviptv_io_curl(void);
const velmora_io *oviptv_io_fake(void);

#ifdef __cplusplus
}
#endif

#endif /* OVIPTV_H */
