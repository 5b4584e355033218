#!/usr/bin/env python3
"""Streams behind a playlist, on loopback only: `oviptv check` and a real player end to end.

Suites (--suite):
  check   `oviptv check` against nginx routes (live, missing, refusing HEAD, slow, redirects,
          HLS manifests with a live or a dead first segment, headers required), the fault
          server (a reset in the middle of the body) and a server that holds connections
  player  ffmpeg makes a short HLS stream, nginx serves it and the playlist; mpv plays it
          through `oviptv play`, mpv and ffprobe are also run directly with and without the
          headers the playlist asks for

Every server and child a suite starts is stopped by it, every child runs under a time limit
in a process group of its own, and the whole run is bounded by a watchdog. Exit status 77
means skipped (a tool the suite needs is not installed).
"""

import argparse
import json
import os
import select
import socket
import sys
import threading
import unittest

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_server import FaultServer  # noqa: E402
from harness import (  # noqa: E402
    CHILD_LIMIT_S, at_cleanup, begin, channel_id, deadline_poll, find_tool, free_port,
    missing_tools, run_group, run_on_pty, run_suite)
from harness import Nginx as NginxBase  # noqa: E402
from harness import child_env as child_env_without  # noqa: E402

CHECK_FAILED = 20  # the exit status of a check that found a dead or timed-out channel
ARGS = None


def child_env():
    # Nothing may need a display, and players keep their state out of the real home.
    return child_env_without(("DISPLAY", "WAYLAND_DISPLAY"), home=ARGS.work)


def run(argv, timeout=CHILD_LIMIT_S):
    return run_group(argv, child_env(), ARGS.work, timeout=timeout)


def oviptv(*args, timeout=CHILD_LIMIT_S):
    return run([ARGS.tool] + list(args), timeout=timeout)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def playlist(entries):
    """entries: (name, group, url, tvg_id, user_agent, referrer); empty fields are left out."""
    lines = ["#EXTM3U"]
    for name, group, url, tvg_id, ua, ref in entries:
        attrs = ' tvg-id="%s"' % tvg_id if tvg_id else ""
        attrs += ' group-title="%s"' % group if group else ""
        lines.append("#EXTINF:-1%s,%s" % (attrs, name))
        if ua:
            lines.append("#EXTVLCOPT:http-user-agent=" + ua)
        if ref:
            lines.append("#EXTVLCOPT:http-referrer=" + ref)
        lines.append(url)
    return "\n".join(lines) + "\n"


# ---- nginx ---------------------------------------------------------------------------------

NGINX_CONF = """
daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 256; }}
http {{
  log_format it escape=json '{{"uri":"$request_uri","method":"$request_method",'
                            '"status":$status,"ua":"$http_user_agent",'
                            '"ref":"$http_referer","range":"$http_range"}}';
  access_log {d}/access.log it;
  client_body_temp_path {d}/tmp;
  proxy_temp_path {d}/tmp;
  fastcgi_temp_path {d}/tmp;
  uwsgi_temp_path {d}/tmp;
  scgi_temp_path {d}/tmp;
  types {{ application/vnd.apple.mpegurl m3u8; video/mp2t ts; audio/x-mpegurl m3u; }}
  default_type application/octet-stream;
  map_hash_bucket_size 256;
  absolute_redirect off;
  {http}
  server {{
    listen 127.0.0.1:{port};
    root {d}/www;
    {server}
  }}
}}
"""


class Nginx(NginxBase):
    """A real nginx on a free port; `http` and `server` are configuration text for those
    blocks, with {port} and {d} (the scratch directory) filled in."""

    def __init__(self, d, http, server):
        super().__init__(d)
        self.http, self.server = http, server
        os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
        self.log = os.path.join(d, "access.log")

    def configure(self):
        self.port = free_port()
        fill = {"port": self.port, "d": self.d}
        return NGINX_CONF.format(d=self.d, port=self.port, http=self.http.format(**fill),
                                 server=self.server.format(**fill)), [self.port]

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def mark(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def entries(self, since=0):
        with open(self.log, "rb") as f:
            f.seek(since)
            return [json.loads(line) for line in f.read().decode().splitlines() if line]

    def wait_entries(self, since, until):
        """The log entries after `since`, once `until(entries)` holds (nginx writes a line
        when it has finished a request, which may be just after the client saw the end)."""
        return deadline_poll(lambda: (lambda e: e if until(e) else None)(self.entries(since)),
                             5) or self.entries(since)


class Holder:
    """Accepts connections, reads nothing and answers nothing; notes the most connections
    open at once, counting at each accept those whose client has not closed yet."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.conns, self.most, self.stopping = [], 0, threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        at_cleanup(self.stop)

    @staticmethod
    def _closed(c):
        while select.select([c], [], [], 0)[0]:  # drain the request; an empty read is EOF
            try:
                if not c.recv(65536):
                    return True
            except OSError:
                return True
        return False

    def _serve(self):
        while not self.stopping.is_set():
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            for old in [o for o in self.conns if self._closed(o)]:
                old.close()
                self.conns.remove(old)
            self.conns.append(c)
            self.most = max(self.most, len(self.conns))

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        for c in self.conns:
            c.close()
        self.conns = []
        self.sock.close()


# ---- check ---------------------------------------------------------------------------------

GUARD_UA = "CheckBot/1.0 (test)"
GUARD_REF = "http://portal.test/tv"

CHECK_HTTP = """
  map "$http_user_agent|$http_referer" $guard_ok {{
    "%s|%s" 1;
    default 0;
  }}
""" % (GUARD_UA, GUARD_REF)

CHECK_SERVER = """
    location = /missing.ts {{ return 404; }}
    location = /head405.ts {{ if ($request_method = HEAD) {{ return 405; }} try_files /live.ts =404; }}
    location = /head501.ts {{ if ($request_method = HEAD) {{ return 501; }} try_files /live.ts =404; }}
    location = /head403.ts {{ if ($request_method = HEAD) {{ return 403; }} try_files /live.ts =404; }}
    location = /head500.ts {{ if ($request_method = HEAD) {{ return 500; }} try_files /live.ts =404; }}
    location = /slow.ts {{ proxy_pass http://127.0.0.1:{holder}/slow.ts; proxy_read_timeout 60s; }}
    location = /redirect {{ return 302 /live.ts; }}
    location = /loop {{ return 302 /loop; }}
    location = /to-file {{ return 302 file:///etc/passwd; }}
    location = /hop1 {{ return 302 /live.ts; }}
    {hops}
    location /guarded/ {{ if ($guard_ok = 0) {{ return 403; }} }}
"""

MEDIA = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n%s\n#EXTINF:1.0,\nseg1.ts\n"
MASTER = ("#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",URI=\"nowhere.m3u8\"\n"
          "#EXT-X-STREAM-INF:BANDWIDTH=100000\n%s\n"
          "#EXT-X-STREAM-INF:BANDWIDTH=200000\nhls-live/index.m3u8\n")


class CheckTest(unittest.TestCase):
    """`oviptv check` over nginx routes, the fault server and a server that holds on."""

    @classmethod
    def setUpClass(cls):
        d = cls.d = os.path.join(ARGS.work, "check")
        www = os.path.join(d, "www")
        ts = b"G" + bytes(range(256)) * 8
        for name in ("live.ts", "hls-live/seg0.ts", "hls-live/seg1.ts", "guarded/seg0.ts",
                     "guarded/seg1.ts"):
            write(os.path.join(www, name), ts)
        write(os.path.join(www, "hls-live/index.m3u8"), MEDIA % "seg0.ts")
        write(os.path.join(www, "hls-dead/index.m3u8"), MEDIA % "seg0.ts")  # no segments
        write(os.path.join(www, "guarded/index.m3u8"), MEDIA % "seg0.ts")
        write(os.path.join(www, "master.m3u8"), MASTER % "hls-live/index.m3u8")
        write(os.path.join(www, "master-dead.m3u8"), MASTER % "hls-dead/index.m3u8")
        write(os.path.join(www, "not-hls.m3u8"), "<html>moved</html>\n")
        write(os.path.join(www, "hls-file/index.m3u8"), MEDIA % "file:///etc/passwd")
        cls.holder = Holder()  # for the jobs test alone: it counts connections
        cls.silent = Holder()  # behind nginx's slow route
        cls.faults = FaultServer().start()
        at_cleanup(cls.faults.stop)
        hops = "\n".join("location = /hop%d {{ return 302 /hop%d; }}" % (n, n - 1)
                         for n in range(2, 10))
        server = CHECK_SERVER.replace("{holder}", str(cls.silent.port)).replace("{hops}", hops)
        cls.nginx = Nginx(d, CHECK_HTTP, server).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.faults.stop()
        cls.holder.stop()
        cls.silent.stop()

    def rows(self):
        """(name, group, url, tvg-id, UA, referrer, verdict, status, detail) of the main
        playlist, in playlist order."""
        n, f = self.nginx.url, self.faults.url
        return [
            ("live", "Good", n("/live.ts"), "", "", "", "alive", 200, ""),
            ("missing", "Bad", n("/missing.ts"), "", "", "", "dead", 404, "HTTP 404"),
            # HEAD refused with 405, 501 or another 4xx: a one-byte ranged GET decides.
            ("head405", "Good", n("/head405.ts"), "", "", "", "alive", 206, ""),
            ("head501", "Good", n("/head501.ts"), "", "", "", "alive", 206, ""),
            ("head403", "Good", n("/head403.ts"), "", "", "", "alive", 206, ""),
            # A 5xx other than 501 is an answer: no second try.
            ("head500", "Bad", n("/head500.ts"), "", "", "", "dead", 500, "HTTP 500"),
            ("slow", "Bad", n("/slow.ts"), "", "", "", "timeout", None, "no answer within"),
            ("redirect", "Good", n("/redirect"), "", "", "", "alive", 200, ""),
            ("8 redirects", "Good", n("/hop8"), "", "", "", "alive", 200, ""),
            ("9 redirects", "Bad", n("/hop9"), "", "", "", "dead", 302, "curl error 47"),
            ("loop", "Bad", n("/loop"), "", "", "", "dead", 302, "curl error 47"),
            # Only http and https are followed: a redirect or a segment elsewhere is refused.
            ("to file", "Bad", n("/to-file"), "", "", "", "dead", 302, "curl error 1"),
            ("hls live", "Good", n("/hls-live/index.m3u8"), "", "", "", "alive", 200, ""),
            ("hls dead", "Bad", n("/hls-dead/index.m3u8"), "", "", "", "dead", 404,
             "segment: HTTP 404"),
            ("master live", "Good", n("/master.m3u8"), "", "", "", "alive", 200, ""),
            ("master dead", "Bad", n("/master-dead.m3u8"), "", "", "", "dead", 404,
             "segment: HTTP 404"),
            ("hls file segment", "Bad", n("/hls-file/index.m3u8"), "", "", "", "dead", None,
             "segment: curl error 1"),
            ("not hls", "Bad", n("/not-hls.m3u8"), "", "", "", "dead", 200,
             "manifest: not an HLS playlist"),
            ("guarded", "Good", n("/guarded/index.m3u8"), "with", GUARD_UA, GUARD_REF,
             "alive", 200, ""),
            ("guarded bare", "Bad", n("/guarded/index.m3u8"), "bare", "", "", "dead", 403,
             "HTTP 403"),
            ("reset", "Bad", f("/reset-refusing-head"), "", GUARD_UA, GUARD_REF, "dead", 200,
             "curl error 56"),
            ("refused", "Bad", "http://127.0.0.1:%d/x.ts" % self.faults.refused_port, "", "", "",
             "dead", None, "curl error 7"),
            ("rtmp", "Good", "rtmp://127.0.0.1/live/x", "", "", "", "unchecked", None, ""),
            ("udp", "Good", "udp://@239.0.0.1:1234", "", "", "", "unchecked", None, ""),
        ]

    def write_playlist(self, name, rows, groups=True):
        text = playlist([r[:1] + (r[1] if groups else "",) + r[2:6] for r in rows])
        write(os.path.join(self.d, "www", name), text)
        return self.nginx.url("/" + name), os.path.join(self.d, "www", name)

    def test_every_kind_of_stream_gets_its_verdict(self):
        rows = self.rows()
        url, _ = self.write_playlist("all.m3u", rows, groups=False)  # listed in file order
        self.faults.clear()
        mark = self.nginx.mark()
        r = oviptv("--url", url, "--json", "--probe-timeout-ms", "3000", "check")
        self.assertEqual(r.rc, CHECK_FAILED, r)
        self.assertEqual(r.err, "", "no progress when stderr is not a terminal")
        got = json.loads(r.out)
        self.assertEqual([c["name"] for c in got], [row[0] for row in rows], "the library's order")
        for c, (name, _g, loc, tvg, _ua, _ref, verdict, status, detail) in zip(got, rows):
            with self.subTest(name=name):
                self.assertEqual(c["id"], channel_id(loc, tvg))
                self.assertEqual(c["url"], loc)
                self.assertEqual((c["verdict"], c["status"]), (verdict, status), c)
                self.assertIn(detail, c["detail"])
                if verdict == "unchecked":
                    self.assertIsNone(c["time_ms"])
                else:
                    self.assertIsInstance(c["time_ms"], int)
        slow = got[[row[0] for row in rows].index("slow")]
        self.assertGreaterEqual(slow["time_ms"], 2900, "the time runs to the timeout")

        last = {("/guarded/seg0.ts", "HEAD"), ("/hls-live/seg0.ts", "HEAD"),
                ("/missing.ts", "GET"), ("/head405.ts", "GET"), ("/hls-dead/seg0.ts", "GET")}
        log = self.nginx.wait_entries(
            mark, lambda e: last <= {(x["uri"], x["method"]) for x in e})
        def seen(path):
            return [(x["method"], x["status"], x["range"]) for x in log if x["uri"] == path]
        self.assertEqual(seen("/live.ts"), [("HEAD", 200, "")] * 3)  # also by 3 redirects
        self.assertEqual(seen("/head405.ts"), [("HEAD", 405, ""), ("GET", 206, "bytes=0-0")])
        self.assertEqual(seen("/head500.ts"), [("HEAD", 500, "")])
        self.assertEqual(seen("/missing.ts"), [("HEAD", 404, ""), ("GET", 404, "bytes=0-0")])
        # Only the first segment of the first variant is looked at.
        self.assertEqual(seen("/hls-live/seg1.ts"), [])
        self.assertEqual(seen("/nowhere.m3u8"), [])
        guarded = [x for x in log if x["uri"].startswith("/guarded/")]
        self.assertEqual([(x["uri"], x["ua"], x["ref"], x["status"]) for x in guarded if
                          x["status"] != 403],
                         [("/guarded/index.m3u8", GUARD_UA, GUARD_REF, 200)] * 2 +
                         [("/guarded/seg0.ts", GUARD_UA, GUARD_REF, 200)])
        self.assertEqual(len([x for x in log if x["uri"].startswith("/hop")]), 8 + 9)

        wire = [(q["method"], {k.lower(): v for k, v in q["headers"]})
                for q in self.faults.requests()]
        self.assertEqual([m for m, _h in wire], ["HEAD", "GET"])
        for _m, h in wire:
            self.assertEqual((h.get("user-agent"), h.get("referer")), (GUARD_UA, GUARD_REF))
        self.assertEqual(wire[1][1].get("range"), "bytes=0-0")

    def test_table_folder_and_offline(self):
        rows = [r for r in self.rows() if r[0] in ("live", "hls live", "rtmp", "missing")]
        _, path = self.write_playlist("few.m3u", rows)
        # The playlist from the file, the streams from the network.
        r = oviptv("--offline", path, "check", "/Good")
        self.assertEqual(r.rc, 0, r)
        lines = r.out.splitlines()
        self.assertRegex(lines[0], r"^ID +NAME +STATUS +TIME +VERDICT +DETAIL$")
        self.assertRegex(lines[1], r"^%s  live +200 +\d+ ms +alive$" %
                         channel_id(self.nginx.url("/live.ts")))
        self.assertRegex(lines[3], r"^[0-9a-f]{16}  rtmp +- +- +unchecked$")
        self.assertEqual(lines[-1], "3 channels: 2 alive, 0 dead, 0 timeout, 1 unchecked")
        r = oviptv("--offline", path, "check")
        self.assertEqual(r.rc, CHECK_FAILED, r)
        self.assertRegex(r.out, r"(?m)^[0-9a-f]{16}  missing +404 +\d+ ms +dead +HTTP 404$")
        self.assertEqual(r.out.splitlines()[-1],
                         "4 channels: 2 alive, 1 dead, 0 timeout, 1 unchecked")
        r = oviptv("--offline", path, "check", "/Nope")
        self.assertEqual(r.rc, 2, r)
        self.assertIn("folder not found", r.err)

    def test_a_folder_named_as_displayed(self):
        """A "/" in a group name is displayed as "∕"; check takes the name as displayed."""
        rows = [r for r in self.rows() if r[0] in ("live", "missing")]
        rows = [rows[0][:1] + ("Live/24",) + rows[0][2:], rows[1]]
        _, path = self.write_playlist("slash.m3u", rows)
        for folder in ("/Live/24", "/Live\u221524", "Live\u221524"):
            with self.subTest(folder=folder):
                r = oviptv("--offline", path, "--json", "check", folder)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual([(c["name"], c["verdict"]) for c in json.loads(r.out)],
                                 [("live", "alive")])

    def test_jobs_bound_the_probes_in_flight(self):
        rows = [("held %d" % i, "", "http://127.0.0.1:%d/%d.ts" % (self.holder.port, i),
                 "", "", "") for i in range(5)]
        _, path = self.write_playlist("held.m3u", rows)
        for jobs in (3, 1):
            with self.subTest(jobs=jobs):
                self.holder.most = 0
                r = oviptv("--offline", path, "--json", "check", "--jobs", str(jobs),
                           "--probe-timeout-ms=600")
                self.assertEqual(r.rc, CHECK_FAILED, r)
                self.assertEqual([c["verdict"] for c in json.loads(r.out)], ["timeout"] * 5)
                self.assertEqual(self.holder.most, jobs)

    def test_bad_options(self):
        rows = [
            (["--jobs", "0"], "--jobs takes a number"),
            (["--jobs=many"], "--jobs takes a number"),
            (["--probe-timeout-ms", "-5"], "--probe-timeout-ms takes"),
            (["--probe-timeout-ms"], "needs a value"),
        ]
        for args, msg in rows:
            with self.subTest(args=args):
                r = oviptv("--offline", "/nonexistent.m3u", "check", *args)
                self.assertEqual(r.rc, 64, r)
                self.assertIn(msg, r.err)

    def test_help_names_the_exit_status_and_the_options(self):
        r = oviptv("--help")
        self.assertEqual(r.rc, 0, r)
        text = " ".join(r.out.split())
        for words in ("check [FOLDER]", "--jobs N", "--probe-timeout-ms N",
                      "20 check found a channel dead or timed out"):
            self.assertIn(words, text)

    def test_progress_only_on_a_terminal(self):
        rows = [r for r in self.rows() if r[0] in ("live", "redirect", "rtmp")]
        _, path = self.write_playlist("progress.m3u", rows)
        r = run_on_pty([ARGS.tool, "--offline", path, "check"], child_env(), ARGS.work)
        self.assertEqual(r.rc, 0, r)
        self.assertIn("checked 3 of 3", r.err)
        self.assertTrue(r.err.endswith("\r\x1b[K"), "the line is cleared when it is done")
        self.assertIn("3 channels: 2 alive", r.out)


# ---- player --------------------------------------------------------------------------------

PLAYER_UA = "Test Player/1.0 (X11; loopback)"
PLAYER_REF = "http://portal.test/watch?ch=1"

PLAYER_HTTP = """
  map "$http_user_agent|$http_referer" $ch1_ok {{
    "%s|%s" 1;
    default 0;
  }}
""" % (PLAYER_UA, PLAYER_REF)

PLAYER_SERVER = """
    location /ch1/ {{ if ($ch1_ok = 0) {{ return 403; }} alias {d}/stream/; }}
    location /ch2/ {{ alias {d}/stream/; }}
    location /ch3/ {{ return 404; }}
"""

# Headless and bounded: no window, no sound device, no terminal, one second of playback.
MPV_ARGS = ["--no-config", "--vo=null", "--ao=null", "--length=1", "--ytdl=no",
            "--no-terminal", "--network-timeout=15", "--idle=no"]


class PlayerTest(unittest.TestCase):
    """A real player plays a channel with the headers the playlist asks for."""

    @classmethod
    def setUpClass(cls):
        d = cls.d = os.path.join(ARGS.work, "player")
        stream = os.path.join(d, "stream")
        os.makedirs(stream)
        # 4 s of test picture and tone in 1 s segments, with codecs every ffmpeg build has.
        r = run([find_tool("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error",
                 "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                 "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "4",
                 "-c:v", "mpeg2video", "-g", "10", "-c:a", "mp2", "-b:a", "64k",
                 "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                 "-hls_playlist_type", "vod",
                 "-hls_segment_filename", os.path.join(stream, "seg%d.ts"),
                 os.path.join(stream, "index.m3u8")])
        if r.rc != 0:
            raise RuntimeError("ffmpeg could not make the stream: %r" % r)
        cls.segments = sorted(n for n in os.listdir(stream) if n.endswith(".ts"))
        cls.nginx = Nginx(d, PLAYER_HTTP, PLAYER_SERVER).start()
        n = cls.nginx.url
        cls.chans = {
            "guarded": ("Guarded", n("/ch1/index.m3u8"), "guarded", PLAYER_UA, PLAYER_REF),
            "open": ("Open", n("/ch2/index.m3u8"), "open", "", ""),
            "gone": ("Gone", n("/ch3/index.m3u8"), "gone", "", ""),
        }
        write(os.path.join(d, "www", "playlist.m3u"),
              playlist([(name, "Test", url, tvg, ua, ref)
                        for name, url, tvg, ua, ref in cls.chans.values()]))
        cls.playlist_url = n("/playlist.m3u")

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()

    def cid(self, key):
        _name, url, tvg, _ua, _ref = self.chans[key]
        return channel_id(url, tvg)

    def path(self, key, name):
        return "/ch%d/%s" % (list(self.chans).index(key) + 1, name)

    def segments_fetched(self, log, key):
        prefix = self.path(key, "seg")
        return [x for x in log if x["uri"].startswith(prefix) and x["status"] in (200, 206)]

    def stream_answer(self, key):
        r = oviptv("--url", self.playlist_url, "--json", "stream", self.cid(key))
        self.assertEqual(r.rc, 0, r)
        return json.loads(r.out)

    def test_the_stream_answer_carries_the_playlist_headers(self):
        self.assertEqual(self.stream_answer("guarded"),
                         {"url": self.chans["guarded"][1],
                          "headers": {"User-Agent": PLAYER_UA, "Referer": PLAYER_REF}})
        self.assertEqual(self.stream_answer("open")["headers"], {})

    def test_play_through_oviptv(self):
        rows = [("guarded", True), ("open", True), ("gone", False)]
        for key, plays in rows:
            with self.subTest(channel=key):
                mark = self.nginx.mark()
                r = oviptv("--url", self.playlist_url, "play", self.cid(key), "--player", "mpv",
                           "--player-args", " ".join(MPV_ARGS))
                self.assertNotIn(r.rc, ("timeout", "leftover"), r)
                if not plays:
                    self.assertNotEqual(r.rc, 0, r)
                    log = self.nginx.wait_entries(mark, lambda e: any(
                        x["uri"] == self.path(key, "index.m3u8") for x in e))
                    self.assertEqual([x["status"] for x in log
                                      if x["uri"] == self.path(key, "index.m3u8")][:1], [404])
                    continue
                self.assertEqual(r.rc, 0, r)
                log = self.nginx.wait_entries(mark, lambda e: self.segments_fetched(e, key))
                segs = self.segments_fetched(log, key)
                self.assertTrue(segs, "no segment fetched: %r" % log)
                _n, _u, _t, ua, ref = self.chans[key]
                if key == "guarded":
                    self.assertEqual({(x["ua"], x["ref"]) for x in segs}, {(ua, ref)})
                    self.assertEqual([x for x in log if x["status"] == 403], [])

    def test_the_headers_decide(self):
        """mpv directly: with the headers of the stream answer it plays, without them the
        server refuses it."""
        answer = self.stream_answer("guarded")
        h = answer["headers"]
        with_headers = ["--user-agent=" + h["User-Agent"], "--referrer=" + h["Referer"]]
        for headers, plays in ((with_headers, True), ([], False)):
            with self.subTest(headers=bool(headers)):
                mark = self.nginx.mark()
                r = run([find_tool("mpv")] + MPV_ARGS + headers + ["--", answer["url"]])
                self.assertNotIn(r.rc, ("timeout", "leftover"), r)
                log = self.nginx.wait_entries(
                    mark, lambda e: (self.segments_fetched(e, "guarded") if plays else
                                     any(x["status"] == 403 for x in e)))
                if plays:
                    self.assertEqual(r.rc, 0, r)
                    segs = self.segments_fetched(log, "guarded")
                    self.assertTrue(segs, log)
                    self.assertEqual({(x["ua"], x["ref"]) for x in segs},
                                     {(PLAYER_UA, PLAYER_REF)})
                else:
                    self.assertNotEqual(r.rc, 0, r)
                    self.assertEqual([(x["uri"], x["status"]) for x in log],
                                     [(self.path("guarded", "index.m3u8"), 403)])

    def test_ffprobe_reads_the_stream_with_the_answer(self):
        rows = [("guarded", True, True), ("guarded", False, False), ("open", True, True),
                ("gone", True, False)]
        for key, send_headers, reads in rows:
            with self.subTest(channel=key, headers=send_headers):
                answer = self.stream_answer(key)
                h = answer["headers"] if send_headers else {}
                argv = [find_tool("ffprobe"), "-v", "error", "-rw_timeout", "15000000"]
                if "User-Agent" in h:
                    argv += ["-user_agent", h["User-Agent"]]
                if "Referer" in h:
                    argv += ["-headers", "Referer: %s\r\n" % h["Referer"]]
                argv += ["-show_entries", "stream=codec_type:format=duration", "-of", "json",
                         answer["url"]]
                r = run(argv)
                self.assertNotIn(r.rc, ("timeout", "leftover"), r)  # a refusal, not a hang
                if not reads:
                    self.assertNotEqual(r.rc, 0, r)
                    continue
                self.assertEqual(r.rc, 0, r)
                doc = json.loads(r.out)
                self.assertEqual(sorted(s["codec_type"] for s in doc["streams"]),
                                 ["audio", "video"])
                self.assertAlmostEqual(float(doc["format"]["duration"]), 4.0, delta=0.5)


# ---- main ----------------------------------------------------------------------------------

SUITES = {"check": (CheckTest, ["nginx"]),
          "player": (PlayerTest, ["nginx", "ffmpeg", "ffprobe", "mpv"])}


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--suite", choices=sorted(SUITES), required=True)
    ap.add_argument("-k", dest="pattern", help="only tests whose name contains this")
    ARGS = ap.parse_args()
    ARGS.tool = os.path.abspath(ARGS.tool)
    case, needs = SUITES[ARGS.suite]
    missing = [t for t in needs if not find_tool(t)]
    if missing:
        return missing_tools(missing)

    ARGS.work = begin("oviptv-streams-")
    return run_suite(case, ARGS.pattern)


if __name__ == "__main__":
    sys.exit(main())
