/* oviptv_redact.h: where the secrets of a URL lie, for the redaction of URLs and of the
 * messages that quote them. Reentrant; nothing allocates. */
#ifndef OVIPTV_REDACT_H
#define OVIPTV_REDACT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A URL cut into what a message may show and what it may not. */
typedef struct oviptv_url_split {
  size_t head;   /* bytes kept as written: the scheme, its ":" and the slashes after it */
  size_t at;     /* the end of the user-info [head, at): its "@", or the "?" or "#" of text
                    that may be user-info or host alike; equal to head when none */
  int has_ui;    /* [head, at) is user-info, even when empty */
  int hidden;    /* nothing after `head` is shown: all of it counts as secret */
  size_t keep;   /* host, port and path run from here up to `tail` */
  size_t tail;   /* the "?" or "#" that starts the query and fragment, or the length */
  size_t len;
} oviptv_url_split;

/* The user-info runs to the last "@" before the first "?" or "#". A "?" or "#" that stands in
 * a password (the authority holds "user:" and no port could follow) is passed over to the
 * next "@"; text that may be either ("name:8080?...@...") is hidden with all that follows. */
void oviptv_url_split_of(const char *url, oviptv_url_split *s);

#ifdef __cplusplus
}
#endif

#endif /* OVIPTV_REDACT_H */
