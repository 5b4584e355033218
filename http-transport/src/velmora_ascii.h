/* velmora_ascii.h: the transport's one ASCII case fold, for header names compared in any case. */
#ifndef VELMORA_ASCII_H
#define VELMORA_ASCII_H

static inline unsigned char velmora_ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

#endif /* VELMORA_ASCII_H */
