// Layout of the records that cross the host boundary, on a 64-bit target.
#include <gtest/gtest.h>
#include <stddef.h>

#include "velmora-http-exports.h"
#include "velmora-http.h"
#include "velmora-io.h"

// Pins the byte layout of records shared with a host, so that a reordered, widened or added field
// stops the build instead of making one side read the wrong bytes. The assertions compare against
// written-out numbers, which hold only where pointers, long and size_t take 8 bytes, so that is
// asserted first. A single run-time test then reads the tables that the library fills in and
// checks that the size and version stored in them agree with the same numbers.
static_assert(sizeof(void *) == 8 && sizeof(long) == 8 && sizeof(size_t) == 8,
              "the layout checks below are for LP64");

// Four pointers with no padding: 4 x 8 = 32.
static_assert(sizeof(velmora_io) == 32);
static_assert(offsetof(velmora_io, ctx) == 0);
static_assert(offsetof(velmora_io, http_get) == 8);
static_assert(offsetof(velmora_io, http_post) == 16);
static_assert(offsetof(velmora_io, free_buf) == 24);

// Two 4-byte fields share the first 8 bytes, so ctx is aligned without padding: 4 + 4 + 3 x 8 =
// 32.
static_assert(sizeof(velmora_http) == 32);
static_assert(sizeof(velmora_http) == VELMORA_HTTP_MIN_SIZE);
static_assert(offsetof(velmora_http, struct_size) == 0);
static_assert(offsetof(velmora_http, abi) == 4);
static_assert(offsetof(velmora_http, ctx) == 8);
static_assert(offsetof(velmora_http, request) == 16);
static_assert(offsetof(velmora_http, free_buf) == 24);

// Sixteen fields, each starting 8 bytes after the one before: 16 x 8 = 128. Inserting one in the
// middle would shift the offsets of all that follow.
static_assert(sizeof(velmora_http_request) == 128);
static_assert(sizeof(velmora_http_request) == VELMORA_HTTP_REQUEST_MIN_SIZE);
static_assert(offsetof(velmora_http_request, struct_size) == 0);
static_assert(offsetof(velmora_http_request, method) == 8);
static_assert(offsetof(velmora_http_request, url) == 16);
static_assert(offsetof(velmora_http_request, headers) == 24);
static_assert(offsetof(velmora_http_request, header_count) == 32);
static_assert(offsetof(velmora_http_request, body) == 40);
static_assert(offsetof(velmora_http_request, body_len) == 48);
static_assert(offsetof(velmora_http_request, username) == 56);
static_assert(offsetof(velmora_http_request, password) == 64);
static_assert(offsetof(velmora_http_request, timeout_ms) == 72);
static_assert(offsetof(velmora_http_request, connect_timeout_ms) == 80);
static_assert(offsetof(velmora_http_request, flags) == 88);
static_assert(offsetof(velmora_http_request, stall_ms) == 96);
static_assert(offsetof(velmora_http_request, on_header) == 104);
static_assert(offsetof(velmora_http_request, on_body) == 112);
static_assert(offsetof(velmora_http_request, user) == 120);

static_assert(sizeof(velmora_io_http_ctx) == 24);
static_assert(sizeof(velmora_io_http_ctx) == VELMORA_IO_HTTP_CTX_MIN_SIZE);
static_assert(offsetof(velmora_io_http_ctx, magic) == 0);
static_assert(offsetof(velmora_io_http_ctx, struct_size) == 4);
static_assert(offsetof(velmora_io_http_ctx, http) == 8);
static_assert(offsetof(velmora_io_http_ctx, user) == 16);

// Both values are compiled into host and library alike, so they are spelled out here: a test that
// used only the macros would follow a change without failing.
static_assert(VELMORA_IO_HTTP_MAGIC == 0x4F494D56u);
static_assert(VELMORA_HTTP_ABI == 1u);

static_assert(sizeof(velmora_buf) == 24);
static_assert(offsetof(velmora_buf, p) == 0);
static_assert(offsetof(velmora_buf, n) == 8);
static_assert(offsetof(velmora_buf, cap) == 16);

TEST(VelmoraAbi, TablesTheLibraryHandsOutCarryTheirVersion) {
  const velmora_http *h = velmora_http_fake();
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(32u, h->struct_size);
  EXPECT_EQ(1u, h->abi);
  EXPECT_NE(nullptr, h->request);
  EXPECT_NE(nullptr, h->free_buf);
  const velmora_io *io = velmora_io_over_http(h, nullptr);
  ASSERT_NE(nullptr, io);
  const velmora_io_http_ctx *c = (const velmora_io_http_ctx *)io->ctx;
  EXPECT_EQ(0x4F494D56u, c->magic);
  EXPECT_EQ(24u, c->struct_size);
  EXPECT_EQ(h, c->http);
  EXPECT_EQ(nullptr, c->user);
}
