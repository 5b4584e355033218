"""oviptv play: stub players on PATH record the argv they were started with."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import shutil
import unittest

STUB = """#!{python}
import json, os, signal, sys
with open(os.environ["STUB_RECORD"], "a") as f:
    f.write(json.dumps({{"player": os.path.basename(sys.argv[0]), "argv": sys.argv[1:]}}) + "\\n")
if os.environ.get("STUB_SIGNAL"):
    os.kill(os.getpid(), int(os.environ["STUB_SIGNAL"]))
sys.exit(int(os.environ.get("STUB_EXIT", "0")))
"""

NHK_ID = "1f63ab263f49f060"  # has a User-Agent and a Referer in the example
NHK_URL = "https://streams.example.com/news/nhk/playlist.m3u8"
NHK_UA = "ExamplePlayer/2.0 (Linux)"
NHK_REF = "https://tv.example.com/"
DW_ID = "9785a5d00149a8b1"  # no headers
DW_URL = "https://streams.example.com/news/dw/master.m3u8"


class PlayTest(unittest.TestCase):
    """Set up by run_integration.py: ARGS (tool, work dir, source dir) and child_env."""

    ARGS = None
    child_env = None

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="oviptv-players-", dir=self.ARGS.work)
        self.record = os.path.join(self.bin, "record.jsonl")
        self.example = os.path.join(self.ARGS.source_dir, "examples", "playlist.m3u")

    def tearDown(self):
        shutil.rmtree(self.bin, ignore_errors=True)

    def stubs(self, *names):
        for n in names:
            p = os.path.join(self.bin, n)
            with open(p, "w") as f:
                f.write(STUB.format(python=sys.executable))
            os.chmod(p, 0o755)

    def play(self, *args, offline=None, **env):
        e = self.child_env()
        e["PATH"] = self.bin
        e["STUB_RECORD"] = self.record
        e.update(env)
        p = subprocess.run([self.ARGS.tool, "--offline", offline or self.example] + list(args),
                           capture_output=True, timeout=60, env=e, cwd=self.ARGS.work)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def runs(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def test_headers_in_each_players_own_options(self):
        self.stubs("mpv", "vlc", "ffplay")
        rows = [
            ("mpv", ["--user-agent=" + NHK_UA, "--referrer=" + NHK_REF, "--", NHK_URL]),
            ("vlc", ["--http-user-agent=" + NHK_UA, "--http-referrer=" + NHK_REF, "--", NHK_URL]),
            ("ffplay", ["-user_agent", NHK_UA, "-referer", NHK_REF, "--", NHK_URL]),
        ]
        for player, argv in rows:
            with self.subTest(player=player):
                os.path.exists(self.record) and os.remove(self.record)
                rc, out, err = self.play("play", NHK_ID, "--player", player)
                self.assertEqual((rc, out, err), (0, "", ""))
                self.assertEqual(self.runs(), [{"player": player, "argv": argv}])

    def test_first_player_found_on_path(self):
        rows = [(("mpv", "vlc", "ffplay"), "mpv"), (("vlc", "ffplay"), "vlc"),
                (("ffplay",), "ffplay")]
        for present, chosen in rows:
            with self.subTest(present=present):
                for n in ("mpv", "vlc", "ffplay", "record.jsonl"):
                    p = os.path.join(self.bin, n)
                    os.path.exists(p) and os.remove(p)
                self.stubs(*present)
                rc, _out, err = self.play("play", DW_ID)
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.runs(), [{"player": chosen, "argv": ["--", DW_URL]}])

    def test_player_args_are_split_like_a_shell_but_not_run_by_one(self):
        self.stubs("mpv")
        args = ("--volume=50 'two words'  \"dq \\\"x\\\" \\n\" back\\ slash '' "
                "$HOME * `id` ;true")
        rc, _out, err = self.play("play", DW_ID, "--player-args", args)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.runs()[0]["argv"],
                         ["--volume=50", "two words", 'dq "x" \\n', "back slash", "", "$HOME",
                          "*", "`id`", ";true", "--", DW_URL])

    def test_exit_status_of_the_player(self):
        self.stubs("mpv")
        rows = [({"STUB_EXIT": "3"}, 3), ({"STUB_SIGNAL": str(int(signal.SIGTERM))},
                                          128 + int(signal.SIGTERM))]
        for env, status in rows:
            with self.subTest(env=env):
                rc, _out, err = self.play("play", DW_ID, **env)
                self.assertEqual(rc, status, err)

    def test_only_network_streams_reach_a_player(self):
        self.stubs("mpv")
        playlist = os.path.join(self.bin, "schemes.m3u")
        locations = ["edl://%50%http://x/", "av://lavfi:sine", "file:///etc/passwd",
                     "mpv://x", "RTSP://cam.example/live", "udp://@239.0.0.1:1234",
                     "srt://h.example:9000", "rtmps://h.example/app"]
        with open(playlist, "w") as f:
            f.write("#EXTM3U\n")
            for i, loc in enumerate(locations):
                f.write("#EXTINF:-1 tvg-id=\"c%d\",C%d\n%s\n" % (i, i, loc))
        rc, out, err = self.play("--json", "list", offline=playlist)
        self.assertEqual(rc, 0, err)
        ids = {c["stream_url"]: c["id"] for c in json.loads(out)}
        for loc in locations:
            with self.subTest(location=loc):
                os.path.exists(self.record) and os.remove(self.record)
                network = loc.split(":")[0].lower() in ("rtsp", "udp", "srt", "rtmps")
                if loc not in ids:  # the library may refuse such a location itself
                    self.assertFalse(network, "a network stream went missing")
                    continue
                rc, _out, err = self.play("play", ids[loc], offline=playlist)
                if network:
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(self.runs()[0]["argv"], ["--", loc])
                else:
                    self.assertEqual(rc, 5, err)
                    self.assertIn("is not a network stream", err)
                    self.assertEqual(self.runs(), [])
        os.remove(self.record)
        rc, _out, err = self.play("play", "edl://x/y")  # typed by the user: bad input
        self.assertEqual(rc, 8, err)
        self.assertEqual(self.runs(), [])

    def test_usage_and_missing_players(self):
        self.stubs("vlc")
        rows = [
            (["play", DW_ID, "--player", "totem"], 64, "--player takes mpv, vlc or ffplay"),
            (["play", DW_ID, "--player-args", "'open"], 64, "unfinished"),
            (["play"], 64, "play needs a channel ID"),
            (["play", DW_ID, "--player", "mpv"], 69, "mpv not found on PATH"),
            (["play", "0123456789abcdef"], 2, "entry id not found"),
        ]
        for args, status, message in rows:
            with self.subTest(args=args):
                rc, out, err = self.play(*args)
                self.assertEqual(rc, status, err)
                self.assertIn(message, err)
                self.assertEqual(out, "")
        self.assertEqual(self.runs(), [])
        os.remove(os.path.join(self.bin, "vlc"))
        rc, _out, err = self.play("play", DW_ID)
        self.assertEqual(rc, 69, err)
        self.assertIn("none of mpv, vlc, ffplay found on PATH", err)
