#!/usr/bin/env python3
"""Integration tests of the oviptv reference host and its libcurl transport, on loopback only.

Suites (--suite):
  cli        the CLI's text and JSON output for the shipped example playlist (--offline)
  nginx      a real nginx: validators and 304, redirects, error statuses, the size limit,
             HTTPS with a test authority, the progress line
  faults     the CLI against a fault server: refused, stalled, reset, truncated chunked
  transport  the transport alone (transport_check) against the fault server

Every server a suite starts is stopped by it, every child process runs under a time limit, and
the whole run is bounded by a watchdog. Exit status 77 means skipped (nginx not installed).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import http.client
import gzip

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_server import FaultServer  # noqa: E402
from play_suite import PlayTest  # noqa: E402
from harness import (  # noqa: E402
    CHILD_LIMIT_S, Result, at_cleanup, begin, channel_id, find_tool, free_port,
    missing_tools, run_on_pty, run_suite)
from harness import Nginx as NginxBase  # noqa: E402
from harness import child_env as child_env_without  # noqa: E402

UA = "velmora-iptv/1.1.0"
ARGS = None


def child_env():
    # Only the system's authorities (or --cacert) may decide about certificates.
    return child_env_without(("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"))


def oviptv(*args, timeout=CHILD_LIMIT_S):
    p = subprocess.run([ARGS.tool] + list(args), capture_output=True, timeout=timeout,
                       env=child_env(), cwd=ARGS.work)
    return Result(p.returncode, p.stdout.decode("utf-8", "replace"),
                  p.stderr.decode("utf-8", "replace"))


def last_json(text):
    return json.loads(text.strip().splitlines()[-1])


def skip_without(test, tool):
    """Skips `test` for want of `tool`, or fails it where OVIPTV_REQUIRE_TOOLS is set (CI)."""
    if os.environ.get("OVIPTV_REQUIRE_TOOLS"):
        test.fail("%s not installed (scripts/deps.sh installs the test tools)" % tool)
    test.skipTest("%s not found" % tool)


def example_path():
    return os.path.join(ARGS.source_dir, "examples", "playlist.m3u")


def expected(name):
    with open(os.path.join(ARGS.source_dir, "tests", "integration", "expected", name),
              encoding="utf-8") as f:
        return f.read()


# ---- cli -----------------------------------------------------------------------------------

NHK = ("https://streams.example.com/news/nhk/playlist.m3u8", "nhk.jp")
DW = ("https://streams.example.com/news/dw/master.m3u8", "dw.de")
BBC = ("https://streams.example.com/news/bbcnews/index.m3u8", "bbcnews.uk")


class CliTest(unittest.TestCase):
    """The shipped example, served offline through the library's scripted transport."""

    def off(self, *args):
        return oviptv("--offline", example_path(), *args)

    def test_text_output_of_the_example(self):
        rows = [
            (("tree",), "tree.txt"),
            (("list",), "list_root.txt"),
            (("list", "/News"), "list_news.txt"),
            (("list", "News"), "list_news.txt"),  # with or without the leading slash
            (("stream", channel_id(*NHK)), "stream_nhk.txt"),
        ]
        for args, name in rows:
            with self.subTest(args=args):
                r = self.off(*args)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, expected(name))
                self.assertEqual(r.err, "", "nothing on stderr when it is not a terminal")

    def test_json_is_the_library_answer(self):
        r = self.off("--json", "list", "/News", "stream", channel_id(*DW))
        self.assertEqual(r.rc, 0, r)
        lines = r.out.splitlines()
        self.assertEqual(len(lines), 2, r)
        news = json.loads(lines[0])
        # Four entries in the group; the repeated BBC News (same location and tvg-id) is
        # listed once, under its first title.
        self.assertEqual([(c["name"], c["id"]) for c in news],
                         [("BBC News", channel_id(*BBC)), ("Deutsche Welle", channel_id(*DW)),
                          ("NHK ワールド", channel_id(*NHK))])
        for c in news:
            self.assertEqual(c["path"], "/News/" + c["id"])
            self.assertEqual(c["group"], "News")
            self.assertFalse(c["folder"])
        self.assertEqual(json.loads(lines[1]), {"url": DW[0], "headers": {}})

    def test_commands_share_one_process(self):
        r = self.off("--json", "list", "list", "/Sport", "stats")
        self.assertEqual(r.rc, 0, r)
        st = last_json(r.out)
        # One fetch for all, served by the tool's own transport, not the library's scripted one.
        self.assertEqual((st["cache"]["misses"], st["cache"]["hits"], st["cache"]["parses"]),
                         (1, 1, 1))
        self.assertEqual(st["http"]["requests"], 1)
        self.assertEqual(st["fake"]["calls"], 0)
        self.assertEqual(st["cache"]["errors"], 0)

    def test_validate(self):
        r = self.off("--json", "validate")
        self.assertEqual(r.rc, 0, r)
        doc = json.loads(r.out)
        self.assertEqual(list(doc), ["URL", "RuntimeType", "ID"])
        self.assertEqual(doc["RuntimeType"], "IPTV")
        # The file is served under a URL of the tool's own that names it.
        self.assertEqual(doc["URL"], "http://offline.invalid" + os.path.realpath(example_path()))
        self.assertRegex(doc["ID"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                    r"[0-9a-f]{12}$")
        url = "http://playlists.example.net/mine.m3u"
        r = oviptv("--offline", example_path(), "--url", url, "validate")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("playlist is valid", r.out)
        self.assertRegex(r.out, r"(?m)^  URL +%s$" % re.escape(url))
        self.assertRegex(r.out, r"(?m)^  RuntimeType +IPTV$")

    def test_errors_give_status_and_message(self):
        not_m3u = os.path.join(ARGS.work, "not-a-playlist.txt")
        with open(not_m3u, "w") as f:
            f.write("hello\n")
        empty = os.path.join(ARGS.work, "empty.m3u")
        open(empty, "w").close()
        ex = example_path()
        rows = [
            (["--offline", ex, "list", "/Nope"], 2, "oviptv: list /Nope: folder not found"),
            (["--offline", ex, "stream", "0123456789abcdef"], 2, "entry id not found"),
            (["--offline", ex, "stream", "xyz"], 2, "entry id not found"),
            (["--offline", not_m3u, "list"], 5, "not an M3U playlist"),
            (["--offline", ex, "--url", "ftp://x/y.m3u", "list"], 8, "URL is not an absolute"),
            (["--offline", "/nonexistent/p.m3u", "list"], 66, "/nonexistent/p.m3u"),
            (["--offline", empty, "list"], 66, "oviptv: --offline: %s is empty" % empty),
            (["--offline", ARGS.work, "list"], 66, "%s: Is a directory" % ARGS.work),
            (["--offline", ex, "frobnicate"], 64, "unknown command"),
            (["--offline", ex, "stream"], 64, "stream needs a channel ID"),
            (["--timeout-ms", "soon", "list"], 64, "--timeout-ms"),
            (["--lib", "/nonexistent/lib.so", "list"], 69, "cannot load the library"),
            ([], 64, "no command given"),
        ]
        for args, status, message in rows:
            with self.subTest(args=args):
                r = oviptv(*args)
                self.assertEqual(r.rc, status, r)
                self.assertIn(message, r.err)
                self.assertEqual(r.out, "")

    def test_bad_input_on_the_command_line(self):
        not_pem = os.path.join(ARGS.work, "not-a-cert.pem")
        with open(not_pem, "w") as f:
            f.write("hello\n")
        rows = [
            (["--url", "http://[::1", "list"], 8, "oviptv: list: malformed URL: "),
            (["--url", "http://127.0.0.1:99999/x.m3u", "list"], 8, "malformed URL"),
            (["--url", "http://a b/x.m3u", "list"], 8, "URL is not an absolute"),
            (["--cacert", "/nonexistent/ca.pem", "--url", "https://127.0.0.1:9/", "list"], 66,
             "oviptv: --cacert: /nonexistent/ca.pem: No such file or directory"),
            (["--cacert", not_pem, "--url", "https://127.0.0.1:9/", "list"], 66,
             "oviptv: --cacert: %s: no PEM certificate in it" % not_pem),
            (["--cacert", ARGS.work, "--url", "https://127.0.0.1:9/", "list"], 66,
             "oviptv: --cacert: %s: Is a directory" % ARGS.work),
        ]
        for args, status, message in rows:
            with self.subTest(args=args):
                r = oviptv(*args)
                self.assertEqual(r.rc, status, r)
                self.assertIn(message, r.err)

    def test_help_names_the_default_url_and_examples(self):
        r = oviptv("--help")
        self.assertEqual((r.rc, r.err), (0, ""))
        self.assertRegex(r.out, r"default: https://[^ )]+/index\.category\.m3u\)")
        examples = r.out.split("Examples:\n")[1].split("\n\n")[0].splitlines()
        self.assertEqual(len(examples), 3, r.out)
        for line in examples:
            self.assertTrue(line.startswith("  oviptv "), line)

    def test_a_stdout_that_cannot_be_written(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        for args in (["tree"], ["--json", "list", "/News"], ["--help"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                p = subprocess.run([ARGS.tool, "--offline", example_path()] + args,
                                   stdout=full, stderr=subprocess.PIPE, timeout=CHILD_LIMIT_S,
                                   env=child_env())
                self.assertEqual(p.returncode, 74)
                self.assertEqual(p.stderr.decode(),
                                 "oviptv: write error: No space left on device\n")

    def test_offline_file_is_named_in_messages(self):
        big = os.path.join(ARGS.work, "big file?.m3u")
        with open(big, "wb") as f:
            f.write(b"#EXTM3U\n")
            f.truncate(64 * 1024 * 1024 + 1)
        r = oviptv("--offline", big, "list")
        self.assertEqual(r.rc, 5, r)
        shown = "http://offline.invalid" + os.path.realpath(big).replace(" ", "%20") \
            .replace("?", "%3F")
        self.assertEqual(r.err, "oviptv: list: body exceeds 64 MiB from %s\n" % shown)

    def test_offline_file_arrives_whole(self):
        path = os.path.join(ARGS.work, "utf16.m3u")
        text = '#EXTM3U\n#EXTINF:-1 group-title="Новости",Первый канал\nhttp://h.example/1\n'
        with open(path, "wb") as f:
            f.write(b"\xff\xfe" + text.encode("utf-16-le"))  # a NUL in every other byte
        r = oviptv("--offline", path, "list", "/Новости")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("Первый канал", r.out)

    def test_offline_loads_no_libcurl(self):
        env = child_env()
        env["LD_DEBUG"] = "libs"
        rows = [(["--offline", example_path(), "list"], False),
                (["--url", "http://127.0.0.1:9/", "--connect-timeout-ms", "500", "list"], True)]
        for args, loaded in rows:
            with self.subTest(args=args):
                p = subprocess.run([ARGS.tool] + args, capture_output=True, env=env,
                                   timeout=CHILD_LIMIT_S)
                self.assertEqual("libcurl.so" in p.stderr.decode(), loaded)

    def test_folder_named_as_displayed(self):
        path = os.path.join(ARGS.work, "slash.m3u")
        with open(path, "w") as f:
            f.write('#EXTM3U\n#EXTINF:-1 group-title="Live 24/7",One\nhttp://h.example/1\n'
                    '#EXTINF:-1 group-title="A\u2215B",Two\nhttp://h.example/2\n'
                    '#EXTINF:-1 group-title="A/B",Three\nhttp://h.example/3\n')
        rows = [
            ("/Live 24/7", "One"),
            ("/Live 24\u22157", "One"),   # as the library displays the name
            ("Live 24\u22157", "One"),
            ("/A\u2215B", "Two"),         # an exact id wins over a displayed name
            ("/A/B", "Three"),
        ]
        for folder, name in rows:
            with self.subTest(folder=folder):
                r = oviptv("--offline", path, "--json", "list", folder)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual([c["name"] for c in json.loads(r.out)], [name])
        r = oviptv("--offline", path, "list", "/Live 24\u22158")
        self.assertEqual(r.rc, 2, r)
        self.assertIn("folder not found", r.err)

    def test_control_characters_never_reach_the_terminal(self):
        path = os.path.join(ARGS.work, "escapes.m3u")
        with open(path, "wb") as f:
            f.write(b'#EXTM3U\n#EXTINF:-1 tvg-id="a\x1b[31mred" group-title="G\x1b]0;t\x07",'
                    b"N\xc2\x9bame\nhttp://h.example/x\n")
        for args in (["tree"], ["list"], ["list", "/G\x1b]0;t\x07"]):
            with self.subTest(args=args):
                r = oviptv("--offline", path, *args)
                self.assertEqual(r.rc, 0, r)
                self.assertIsNone(re.search(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]", r.out), r.out)
        self.assertIn("a?[31mred", oviptv("--offline", path, "list", "/G\x1b]0;t\x07").out)

    def test_a_failing_command_ends_the_run(self):
        r = self.off("list", "/Nope", "list")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(r.out, "")

    def test_library_found_next_to_the_tool_or_by_lib(self):
        lonely = os.path.join(ARGS.work, "lonely")
        os.makedirs(lonely, exist_ok=True)
        tool = os.path.join(lonely, "oviptv")
        shutil.copy(ARGS.tool, tool)
        r = subprocess.run([tool, "--lib", ARGS.lib, "--offline", example_path(), "list"],
                           capture_output=True, timeout=CHILD_LIMIT_S, env=child_env())
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout.decode(), expected("list_root.txt"))
        shutil.copy(ARGS.lib, lonely)
        r = subprocess.run([tool, "--offline", example_path(), "list"], capture_output=True,
                           timeout=CHILD_LIMIT_S, env=child_env())
        self.assertEqual(r.returncode, 0, r)


# ---- nginx ---------------------------------------------------------------------------------

def make_certs(d):
    """A test authority and two server certificates: one for 127.0.0.1, one for another name."""
    openssl = shutil.which("openssl")
    if not openssl:
        return None

    def ossl(*a):
        subprocess.run([openssl] + list(a), check=True, capture_output=True, timeout=30,
                       cwd=d)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ossl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
         "-subj", "/CN=oviptv test authority",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, san in (("srv", "IP:127.0.0.1,DNS:localhost"), ("other", "DNS:other.test")):
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n" % san)
        ossl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr",
             "-subj", "/CN=" + name)
        ossl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", name + ".pem", "-days", "2",
             "-extfile", name + ".ext")
    return {"ca": os.path.join(d, "ca.pem")}


RUSSIAN_PLAYLIST = (
    "#EXTM3U\n"
    "#EXTINF:-1 tvg-id=\"1tv.ru\" group-title=\"\u041d\u043e\u0432\u043e\u0441\u0442\u0438\","
    "\u041f\u0435\u0440\u0432\u044b\u0439 \u043a\u0430\u043d\u0430\u043b\n"
    "https://streams.example.com/ru/1tv.m3u8\n"
    "#EXTINF:-1 tvg-id=\"match.ru\" group-title=\"\u0421\u043f\u043e\u0440\u0442\","
    "\u041c\u0430\u0442\u0447 \u0422\u0412\n"
    "https://streams.example.com/ru/match.m3u8\n")


NGINX_CONF = """
daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 64; }}
http {{
  log_format it escape=none '$request_uri|$status|$http_if_none_match|$http_if_modified_since|$http_user_agent|$http_accept_encoding|$body_bytes_sent';
  access_log {d}/access.log it;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  default_type audio/x-mpegurl;
  absolute_redirect off;
  server {{
    listen 127.0.0.1:{port};
    root {d}/www;
    location /lm/ {{ etag off; }}
    location /gzip/ {{ alias {d}/www/; gzip on; gzip_types audio/x-mpegurl; gzip_min_length 1; }}
    location /gz/ {{ gzip_static always; }}
    location /html/ {{ alias {d}/www/; default_type "text/html; charset=utf-8"; }}
    location /cp1251/ {{ alias {d}/www/; default_type "text/plain; charset=windows-1251"; }}
    location = /r1 {{ return 302 /r2; }}
    location = /r2 {{ return 301 http://127.0.0.1:{port}/r3; }}
    location = /r3 {{ return 307 /playlist.m3u; }}
    location = /loop {{ return 302 /loop; }}
    location = /s403 {{ return 403; }}
    location = /s404 {{ return 404; }}
    location = /s410 {{ return 410; }}
    location = /s429 {{ return 429; }}
    location = /s500 {{ return 500; }}
    location = /s503 {{ return 503; }}
  }}
  {tls}
}}
"""

TLS_CONF = """
  server {{
    listen 127.0.0.1:{tls_port} ssl;
    ssl_certificate {d}/srv.pem;
    ssl_certificate_key {d}/srv.key;
    root {d}/www;
  }}
  server {{
    listen 127.0.0.1:{other_port} ssl;
    ssl_certificate {d}/other.pem;
    ssl_certificate_key {d}/other.key;
    root {d}/www;
  }}
"""


def write_large_playlist(path, size):
    with open(path, "w") as f:
        f.write("#EXTM3U\n")
        i, n = 0, 8
        while n < size:
            line = ('#EXTINF:-1 tvg-id="c%d" group-title="G%d",Channel %d\n'
                    "http://media.example.com/live/%d.m3u8\n" % (i, i % 40, i, i))
            f.write(line)
            n += len(line)
            i += 1
    return i


class Nginx(NginxBase):
    def __init__(self, d, certs):
        super().__init__(d, error_log=os.path.join(d, "error.log"))
        self.certs = certs

    def configure(self):
        self.port = free_port()
        self.tls_port, self.other_port = free_port(), free_port()
        tls = TLS_CONF.format(d=self.d, tls_port=self.tls_port,
                              other_port=self.other_port) if self.certs else ""
        ports = [self.port] + ([self.tls_port, self.other_port] if self.certs else [])
        return NGINX_CONF.format(d=self.d, port=self.port, tls=tls), ports

    def url(self, path, scheme="http", port=None, auth=""):
        return "%s://%s127.0.0.1:%d%s" % (scheme, auth, port or self.port, path)

    def log_mark(self):
        p = os.path.join(self.d, "access.log")
        return os.path.getsize(p) if os.path.exists(p) else 0

    def log_since(self, mark, want=0):
        """The requests the tool made since `mark`: (uri, status, If-None-Match,
        If-Modified-Since). nginx may log a request after the client has its answer, so this
        waits (boundedly) for `want` rows."""
        deadline = time.monotonic() + 10
        while True:
            with open(os.path.join(self.d, "access.log"), encoding="latin-1") as f:
                f.seek(mark)
                rows = [ln.rstrip("\n").split("|") for ln in f if ln.endswith("\n")]
            rows = [tuple(r[:4]) for r in rows if r[4] == UA]
            if len(rows) >= want or time.monotonic() > deadline:
                return rows
            time.sleep(0.02)


class NginxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = tempfile.mkdtemp(prefix="oviptv-nginx-")
        at_cleanup(lambda: shutil.rmtree(cls.d, ignore_errors=True))
        for sub in ("www/lm", "tmp"):
            os.makedirs(os.path.join(cls.d, sub))
        www = os.path.join(cls.d, "www")
        shutil.copy(example_path(), os.path.join(www, "playlist.m3u"))
        shutil.copy(example_path(), os.path.join(www, "lm", "playlist.m3u"))
        with open(os.path.join(www, "big.m3u"), "wb") as f:
            f.write(b"#EXTM3U\n")
            f.truncate(64 * 1024 * 1024 + 1)
        cls.large_count = write_large_playlist(os.path.join(www, "large.m3u"), 8 * 1024 * 1024)
        # Stored only compressed: nginx sends them with Content-Encoding: gzip to anyone.
        os.makedirs(os.path.join(www, "gz"))
        with open(example_path(), "rb") as f, \
                gzip.open(os.path.join(www, "gz", "playlist.m3u.gz"), "wb") as g:
            g.write(f.read())
        with gzip.open(os.path.join(www, "gz", "bomb.m3u.gz"), "wb", compresslevel=9) as g:
            g.write(b"#EXTM3U\n")
            chunk = b"\n" * (1 << 20)
            for _ in range(64):
                g.write(chunk)
            g.write(b"\n")  # decoded, one byte over 64 MiB
        # UTF-16 twins of the example, and a Russian list in UTF-8 and in CP1251.
        with open(example_path(), encoding="utf-8") as f:
            text = f.read()
        for name, codec in (("utf16le.m3u", "utf-16-le"), ("utf16be.m3u", "utf-16-be")):
            with open(os.path.join(www, name), "wb") as g:
                g.write(("\ufeff" + text).encode(codec))
        real = os.path.join(ARGS.source_dir, "..", "shared", "corpus", "real", "m3u",
                            "smolnp_IPTVmini.m3u")
        if os.path.exists(real):
            with open(real, encoding="utf-8") as f:
                text = f.read()
            for name, codec in (("real.m3u", "utf-8"), ("real16le.m3u", "utf-16-le"),
                                ("real16be.m3u", "utf-16-be")):
                with open(os.path.join(www, name), "wb") as g:
                    g.write((("\ufeff" if "16" in codec else "") + text).encode(codec))
        for name, codec in (("ru.m3u", "utf-8"), ("ru1251.m3u", "cp1251")):
            with open(os.path.join(www, name), "wb") as g:
                g.write(RUSSIAN_PLAYLIST.encode(codec))
        with open(os.path.join(www, "page.html"), "w") as f:
            f.write("<!DOCTYPE html>\n<html><body><p>Sign in to see the channels</p></body></html>\n")
        cls.certs = make_certs(cls.d)
        cls.nginx = Nginx(cls.d, cls.certs).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()

    def etag_of(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.nginx.port, timeout=10)
        try:
            c.request("HEAD", path)
            r = c.getresponse()
            return r.getheader("ETag"), r.getheader("Last-Modified")
        finally:
            c.close()

    def test_validators_then_304(self):
        rows = [
            ("/playlist.m3u", True),      # ETag and Last-Modified
            ("/lm/playlist.m3u", False),  # etag off: Last-Modified only
        ]
        for path, with_etag in rows:
            with self.subTest(path=path):
                etag, lm = self.etag_of(path)
                self.assertEqual(etag is not None, with_etag)
                mark = self.nginx.log_mark()
                r = oviptv("--json", "--url", self.nginx.url(path), "validate", "validate",
                           "stats")
                self.assertEqual(r.rc, 0, r)
                st = last_json(r.out)
                self.assertEqual(st["http"]["requests"], 2)
                self.assertEqual(st["http"]["not_modified"], 1)
                self.assertEqual(st["cache"]["revalidated"], 1)
                self.assertEqual(st["cache"]["parses"], 1)
                log = self.nginx.log_since(mark, 2)
                # The first request is unconditional; the second carries what the first
                # response gave (an absent header is logged empty).
                self.assertEqual(log, [(path, "200", "", ""),
                                       (path, "304", etag if with_etag else "", lm)])

    def test_redirect_chain_is_followed_by_the_library(self):
        mark = self.nginx.log_mark()
        r = oviptv("--url", self.nginx.url("/r1"), "list", "/News")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, expected("list_news.txt"))
        hops = [(u, s) for u, s, _i, _m in self.nginx.log_since(mark, 4)]
        self.assertEqual(hops, [("/r1", "302"), ("/r2", "301"), ("/r3", "307"),
                                ("/playlist.m3u", "200")])
        # Validators belong to the requested URL; the revalidation walks the chain again.
        mark = self.nginx.log_mark()
        r = oviptv("--json", "--url", self.nginx.url("/r1"), "validate", "validate", "stats")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(last_json(r.out)["http"]["not_modified"], 1)
        self.assertEqual([s for _u, s, _i, _m in self.nginx.log_since(mark, 8)],
                         ["302", "301", "307", "200", "302", "301", "307", "304"])

    def test_redirect_limit(self):
        mark = self.nginx.log_mark()
        url = self.nginx.url("/loop")
        r = oviptv("--url", url, "list")
        self.assertEqual(r.rc, 5, r)
        self.assertEqual(r.err, "oviptv: too many redirects: %s\n" % url)
        self.assertEqual(len(self.nginx.log_since(mark, 9)), 9, "the request and 8 redirects")

    def test_error_statuses(self):
        rows = [(403, 1), (404, 2), (410, 2), (429, 3), (500, 4), (503, 4)]
        for code, status in rows:
            with self.subTest(code=code):
                url = self.nginx.url("/s%d?token=s3cr3t" % code, auth="user:hunter2@")
                r = oviptv("--url", url, "list")
                self.assertEqual(r.rc, status, r)
                self.assertIn("HTTP %d from %s" % (code, self.nginx.url("/s%d?<redacted>"
                                                                           % code)), r.err)
                self.assertNotIn("s3cr3t", r.err)
                self.assertNotIn("hunter2", r.err)

    def test_body_over_64_mib_is_refused(self):
        url = self.nginx.url("/big.m3u")
        r = oviptv("--url", url, "list", timeout=120)
        self.assertEqual(r.rc, 5, r)
        self.assertIn("body exceeds 64 MiB from %s" % url, r.err)

    def test_compressed_bodies(self):
        mark = self.nginx.log_mark()
        r = oviptv("--url", self.nginx.url("/gzip/large.m3u"), "--json", "list", "/G39",
                   timeout=120)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(len(json.loads(r.out)), len(range(39, self.large_count, 40)))
        self.nginx.log_since(mark, 1)
        with open(os.path.join(self.d, "access.log"), encoding="latin-1") as f:
            f.seek(mark)
            fields = f.readline().rstrip("\n").split("|")
        self.assertIn("gzip", fields[5], "Accept-Encoding offers gzip")
        self.assertLess(int(fields[6]), 2 * 1024 * 1024, "the body moved compressed")
        # A server that always compresses, whatever the request says.
        r = oviptv("--url", self.nginx.url("/gz/playlist.m3u"), "list", "/News")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, expected("list_news.txt"))
        # The size limit counts decoded bytes.
        url = self.nginx.url("/gz/bomb.m3u")
        r = oviptv("--url", url, "list", timeout=120)
        self.assertEqual(r.rc, 5, r)
        self.assertIn("body exceeds 64 MiB from %s" % url, r.err)

    def test_utf16_twins_list_like_the_original(self):
        for path in ("/utf16le.m3u", "/utf16be.m3u"):
            with self.subTest(path=path):
                r = oviptv("--url", self.nginx.url(path), "list")
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, expected("list_root.txt"))
                r = oviptv("--url", self.nginx.url(path), "list", "/News")
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, expected("list_news.txt"))

    def test_utf16_twins_of_a_real_playlist(self):
        if not os.path.exists(os.path.join(self.d, "www", "real.m3u")):
            self.skipTest("no corpus beside the checkout")

        def listing(path):
            r = oviptv("--json", "--url", self.nginx.url(path), "list")
            self.assertEqual(r.rc, 0, r)
            outs = [r.out]
            for entry in last_json(r.out):
                if entry["folder"]:
                    f = oviptv("--json", "--url", self.nginx.url(path), "list", entry["id"])
                    self.assertEqual(f.rc, 0, f)
                    outs.append(f.out)
            return outs
        want = listing("/real.m3u")
        self.assertGreater(len(want), 2)
        for path in ("/real16le.m3u", "/real16be.m3u"):
            with self.subTest(path=path):
                self.assertEqual(listing(path), want)

    def test_a_cp1251_list_served_with_its_charset(self):
        def listing(path):
            outs = []
            for folder in ([], ["/\u041d\u043e\u0432\u043e\u0441\u0442\u0438"],
                           ["/\u0421\u043f\u043e\u0440\u0442"]):
                r = oviptv("--json", "--url", self.nginx.url(path), "list", *folder)
                self.assertEqual(r.rc, 0, r)
                outs.append(r.out)
            return outs
        want = listing("/ru.m3u")
        self.assertIn("\u041f\u0435\u0440\u0432\u044b\u0439", want[1])
        self.assertEqual(listing("/cp1251/ru1251.m3u"), want)
        # A valid UTF-8 body is never converted for its label.
        self.assertEqual(listing("/cp1251/ru.m3u"), want)
        # Without the label the fallback chain reads the bytes otherwise.
        r = oviptv("--json", "--url", self.nginx.url("/ru1251.m3u"), "list")
        self.assertEqual(r.rc, 0, r)
        self.assertNotEqual(r.out, want[0])

    def test_an_html_page_is_named_as_such(self):
        url = self.nginx.url("/html/page.html?session=s3cr3t")
        r = oviptv("--url", url, "list")
        self.assertEqual(r.rc, 5, r)
        self.assertEqual(r.err, "oviptv: the server sent an HTML page, not a playlist: %s\n"
                         % self.nginx.url("/html/page.html?<redacted>"))
        # A playlist labelled text/html is still a playlist.
        r = oviptv("--url", self.nginx.url("/html/playlist.m3u"), "list", "/News")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, expected("list_news.txt"))

    def test_https_needs_the_test_authority(self):
        if not self.certs:
            skip_without(self, "openssl")
        url = self.nginx.url("/playlist.m3u", scheme="https", port=self.nginx.tls_port)
        r = oviptv("--url", url, "list", "/News")
        self.assertEqual(r.rc, 4, r)
        self.assertRegex(r.err, r"network: curl error \d+: .*\(%s\)" % re.escape(url))
        r = oviptv("--url", url, "--cacert", self.certs["ca"], "list", "/News")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out, expected("list_news.txt"))
        # Shaped like PEM, but libcurl cannot read a certificate out of it.
        bad = os.path.join(self.d, "bad.pem")
        with open(bad, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n")
        r = oviptv("--url", url, "--cacert", bad, "list")
        self.assertEqual(r.rc, 66, r)
        self.assertIn("oviptv: --cacert: %s: not a usable file of certificates" % bad, r.err)

    def test_https_checks_the_host_name(self):
        if not self.certs:
            skip_without(self, "openssl")
        url = self.nginx.url("/playlist.m3u", scheme="https", port=self.nginx.other_port)
        r = oviptv("--url", url, "--cacert", self.certs["ca"], "list")
        self.assertEqual(r.rc, 4, r)
        self.assertIn("network: curl error", r.err)

    def test_progress_only_on_a_terminal(self):
        url = self.nginx.url("/large.m3u")
        r = oviptv("--url", url, "list", timeout=120)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.err, "")
        self.assertIn("/G39", r.out)

        r = run_on_pty([ARGS.tool, "--url", url, "list"], child_env(), ARGS.work, timeout=120)
        self.assertEqual(r.rc, 0, r)
        self.assertRegex(r.err, r"downloading \d+\.\d MiB of 8\.0 MiB")
        self.assertTrue(r.err.endswith("\r\x1b[K"), "the line is cleared when it is done")
        self.assertIn("/G39", r.out)


# ---- faults --------------------------------------------------------------------------------

class WithFaultServer(unittest.TestCase):
    """A fault server for the whole class, as cls.srv."""

    @classmethod
    def setUpClass(cls):
        cls.srv = FaultServer().start()
        at_cleanup(cls.srv.stop)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()


class FaultTest(WithFaultServer):
    def test_transport_failures_reach_the_cli(self):
        auth, query = "user:hunter2@", "?token=s3cr3t"
        rows = [
            # path, port, extra options, curl error
            ("/", self.srv.refused_port, [], 7),
            ("/stall", None, ["--timeout-ms", "1000"], 28),
            ("/reset", None, [], 56),
            ("/chunked-truncated", None, [], 18),
        ]
        for path, port, extra, code in rows:
            with self.subTest(path=path):
                port = port or self.srv.port
                url = "http://%s127.0.0.1:%d%s%s" % (auth, port, path, query)
                shown = "http://127.0.0.1:%d%s?<redacted>" % (port, path)
                r = oviptv("--url", url, *extra, "list")
                self.assertEqual(r.rc, 4, r)
                self.assertIn("network: curl error %d: " % code, r.err)
                self.assertTrue(r.err.rstrip("\n").endswith("(%s)" % shown), r)
                self.assertNotIn("s3cr3t", r.err)
                self.assertNotIn("hunter2", r.err)

    def test_content_encodings(self):
        rows = [
            ("gzip", 0, ""),
            ("x-gzip", 0, ""),
            ("x-frob", 4, "oviptv: unsupported Content-Encoding: x-frob\n"),
            ("gzip, compress", 4, "oviptv: unsupported Content-Encoding: compress\n"),
        ]
        for coding, status, err in rows:
            with self.subTest(coding=coding):
                r = oviptv("--url", self.srv.url("/encoding/" + coding.replace(" ", "%20")),
                           "list", "/News")
                self.assertEqual((r.rc, r.err), (status, err), r)
                if status == 0:
                    self.assertIn("http://media.example.com/one.m3u8", r.out)

    def test_the_request_on_the_wire(self):
        self.srv.clear()
        r = oviptv("--url", self.srv.url("/playlist.m3u"), "list", "/News")
        self.assertEqual(r.rc, 0, r)
        self.assertIn("http://media.example.com/one.m3u8", r.out)
        reqs = self.srv.requests()
        self.assertEqual(len(reqs), 1)
        self.assertEqual((reqs[0]["method"], reqs[0]["target"]), ("GET", "/playlist.m3u"))
        names = {n.lower(): v for n, v in reqs[0]["headers"]}
        self.assertEqual(names.get("user-agent"), UA)
        self.assertNotIn("if-none-match", names)
        self.assertNotIn("if-modified-since", names)
        self.assertEqual(reqs[0]["body"], "")


# ---- transport -----------------------------------------------------------------------------

def check(*args, timeout=CHILD_LIMIT_S):
    p = subprocess.run([ARGS.transport_check] + list(args), capture_output=True,
                       timeout=timeout, env=child_env())
    if p.returncode != 0:
        raise AssertionError("transport_check failed: %r" % p.stderr)
    return json.loads(p.stdout)


def body_of(res):
    return "".join(e[1] for e in res["events"] if e[0] == "b")


class TransportTest(WithFaultServer):
    def echo(self, *args):
        res = check(*args, self.srv.url("/echo"))
        self.assertEqual((res["rc"], res["status"]), (0, 200), res)
        return json.loads(body_of(res))

    def test_callbacks_in_order_with_clean_values(self):
        res = check(self.srv.url("/headers"))
        self.assertEqual((res["rc"], res["status"], res["err"]), (0, 200, None))
        # The interim 100 response is not passed on; the status comes first, the body last.
        self.assertEqual(res["events"], [
            ["h", ":status", "200"],
            ["h", "X-Spaced", "padded value"],
            ["h", "X-Empty", ""],
            ["h", "x-lower", "case kept"],
            ["h", "X-Twice", "first"],
            ["h", "X-Twice", "second"],
            ["h", "X-Fold", "first second part"],
            ["h", "Content-Length", "5"],
            ["h", "Connection", "close"],
            ["b", "hello"],
        ])

    def test_request_fields_are_sent(self):
        req = self.echo("--method", "POST", "--header", "X-One: 1", "--header", "X-Empty: ",
                        "--header", "", "--body", "a=b&c=d", "--user", "u", "--password", "p")
        self.assertEqual(req["method"], "POST")
        self.assertEqual(req["body"], "a=b&c=d")
        h = {n.lower(): v for n, v in req["headers"]}
        self.assertEqual(h["x-one"], "1")
        self.assertEqual(h["x-empty"], "")
        self.assertEqual(h["authorization"], "Basic dTpw")  # u:p
        self.assertEqual(h["content-length"], "7")
        # Nothing the caller did not ask for: no form type, no 100-continue.
        self.assertNotIn("content-type", h)
        self.assertNotIn("expect", h)
        self.assertNotIn("user-agent", h)

        req = self.echo("--method", "PUT", "--body", "x", "--header", "Content-Type: text/plain")
        self.assertEqual((req["method"], req["body"]), ("PUT", "x"))
        self.assertEqual({n.lower(): v for n, v in req["headers"]}["content-type"], "text/plain")
        req = self.echo("--method", "DELETE")
        self.assertEqual((req["method"], req["body"]), ("DELETE", ""))
        req = self.echo()
        self.assertEqual(req["method"], "GET")
        self.assertNotIn("authorization", {n.lower() for n, _v in req["headers"]})

        res = check("--method", "HEAD", self.srv.url("/echo"))
        self.assertEqual((res["rc"], res["status"], res["body_len"]), (0, 200, 0))

    def test_unsafe_requests_are_refused_before_sending(self):
        self.srv.clear()
        rows = [
            (["--method", "GET /x HTTP/1.1\r\nX:"], "bad method"),
            (["--method", ""], "bad method"),
            (["--header", "X-A: 1\r\nX-Injected: 1"], "header"),
            (["--header", "no colon here"], "header"),
        ]
        for args, msg in rows:
            with self.subTest(args=args):
                res = check(*args, self.srv.url("/echo"))
                self.assertEqual(res["rc"], -1, res)
                self.assertIn(msg, res["err"])
                self.assertEqual(res["events"], [])
        self.assertEqual(self.srv.requests(), [])

    def test_redirects_come_back_unfollowed(self):
        self.srv.clear()
        res = check(self.srv.url("/redirect"))
        self.assertEqual((res["rc"], res["status"]), (0, 302))
        self.assertIn(["h", "Location", "/echo"], res["events"])
        self.assertEqual(len(self.srv.requests()), 1)

    def test_any_status_is_an_answer(self):
        for code in (204, 404, 503):
            with self.subTest(code=code):
                res = check(self.srv.url("/status/%d" % code))
                self.assertEqual((res["rc"], res["status"], res["err"]), (0, code, None))
                self.assertEqual(res["events"][0], ["h", ":status", str(code)])

    def test_a_callback_stops_delivery(self):
        res = check("--stop-at-header", ":status", self.srv.url("/big"))
        self.assertEqual((res["rc"], res["status"]), (0, 200))
        self.assertEqual(res["events"], [["h", ":status", "200"]])
        res = check("--stop-at-header", "Content-Length", self.srv.url("/big"))
        self.assertEqual(res["events"][-1], ["h", "Content-Length", "1048576"])
        self.assertEqual(res["body_len"], 0)
        res = check("--stop-after-chunks", "1", self.srv.url("/big?8388608"))
        self.assertEqual((res["rc"], res["status"]), (0, 200))
        self.assertEqual(res["events"][-1][0], "b")
        self.assertEqual(sum(1 for e in res["events"] if e[0] == "b"), 1)
        self.assertLess(res["body_len"], 8388608)

    def test_chunked_body_without_trailers(self):
        res = check(self.srv.url("/chunked"))
        self.assertEqual((res["rc"], res["status"]), (0, 200))
        self.assertEqual(body_of(res), "#EXTM3U\nhello")
        # libcurl reports trailers through the header callback too; they are not passed on.
        self.assertNotIn("X-Trailer", [e[1] for e in res["events"] if e[0] == "h"])
        self.assertEqual(res["events"][-1][0], "b")

    def test_failures(self):
        refused = "http://127.0.0.1:%d/" % self.srv.refused_port
        rows = [
            ([refused], 7),
            (["--timeout-ms", "800", self.srv.url("/stall")], 28),
            (["--cap-timeout-ms", "800", "--timeout-ms", "120000", self.srv.url("/stall")], 28),
            (["--stall-ms", "1000", self.srv.url("/stall")], 28),
            ([self.srv.url("/reset")], 56),
            ([self.srv.url("/chunked-truncated")], 18),
            (["--cacert", "/nonexistent/ca.pem", "https://127.0.0.1:%d/" % self.srv.port], 77),
        ]
        for args, code in rows:
            with self.subTest(args=args):
                res = check(*args)
                self.assertEqual(res["rc"], -1, res)
                self.assertTrue(res["err"].startswith("curl error %d: " % code), res)

    def test_requests_from_several_threads(self):
        self.srv.clear()
        res = check("--parallel", "8", self.srv.url("/playlist.m3u"))
        self.assertEqual(res, {"parallel": 8, "ok": 8})
        self.assertEqual(len(self.srv.requests()), 8)

    def test_io_calls(self):
        res = check("--io-get", self.srv.url("/playlist.m3u"))
        self.assertEqual((res["rc"], res["status"], res["err"]), (0, 200, None))
        self.assertTrue(res["body"].startswith("#EXTM3U\n"))
        res = check("--io-get", self.srv.url("/status/404"))
        self.assertEqual((res["rc"], res["status"], res["body"]), (0, 404, "status body"))
        for ctype, sent in ((None, "application/x-www-form-urlencoded"),
                            ("application/json", "application/json")):
            with self.subTest(ctype=ctype):
                args = ["--io-post", "{}"] + (["--content-type", ctype] if ctype else [])
                res = check(*args, self.srv.url("/echo"))
                self.assertEqual(res["rc"], 0, res)
                req = json.loads(res["body"])
                self.assertEqual(req["method"], "POST")
                self.assertEqual(req["body"], "{}")
                self.assertEqual({n.lower(): v for n, v in req["headers"]}["content-type"], sent)
        res = check("--io-post", "x", "--content-type", "text/plain\r\nX: y",
                    self.srv.url("/echo"))
        self.assertEqual((res["rc"], res["err"]), (-1, "bad content type"))
        res = check("--io-get", "http://127.0.0.1:%d/" % self.srv.refused_port)
        self.assertEqual(res["rc"], -1)
        self.assertTrue(res["err"].startswith("curl error 7: "), res)


# ---- main ----------------------------------------------------------------------------------

SUITES = {"cli": CliTest, "nginx": NginxTest, "faults": FaultTest, "transport": TransportTest,
          "play": PlayTest}


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--lib", required=True)
    ap.add_argument("--transport-check", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--suite", choices=sorted(SUITES), required=True)
    ap.add_argument("-k", dest="pattern", help="only tests whose name contains this")
    ARGS = ap.parse_args()
    for k in ("tool", "lib", "transport_check", "source_dir"):
        setattr(ARGS, k, os.path.abspath(getattr(ARGS, k)))

    if ARGS.suite == "nginx" and not find_tool("nginx"):
        return missing_tools(["nginx"])

    ARGS.work = begin("oviptv-it-")
    PlayTest.ARGS, PlayTest.child_env = ARGS, staticmethod(child_env)
    return run_suite(SUITES[ARGS.suite], ARGS.pattern)


if __name__ == "__main__":
    sys.exit(main())
