"""What the integration drivers share: cleanups and a watchdog, children in process groups of
their own, loopback ports, a real nginx on free ports, and the run of one suite."""

import atexit
import os
import pty
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77
RUN_LIMIT_S = 200
CHILD_LIMIT_S = 60
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
              "ALL_PROXY")
_cleanups = []
_groups = set()  # process groups of children still running


def at_cleanup(fn):
    _cleanups.append(fn)


def cleanup_all():
    for g in list(_groups):
        kill_group(g)
    while _cleanups:
        fn = _cleanups.pop()
        try:
            fn()
        except Exception as e:  # keep stopping the others
            print("cleanup: %s" % e, file=sys.stderr)


def watchdog(_sig, _frame):
    print("%s: run exceeded %d s; stopping" % (os.path.basename(sys.argv[0]), RUN_LIMIT_S),
          file=sys.stderr)
    cleanup_all()
    os._exit(1)


def child_env(drop=(), home=None):
    """The environment of a child: no proxy for loopback requests, nor any of `drop`."""
    env = dict(os.environ)
    for k in PROXY_VARS + tuple(drop):
        env.pop(k, None)
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    if home:
        env["HOME"] = home
    return env


class Result:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err

    def __repr__(self):
        return "rc=%s\n--- stdout\n%s--- stderr\n%s" % (self.rc, self.out, self.err)


def run_group(argv, env, cwd, timeout=CHILD_LIMIT_S):
    """Runs argv in a process group of its own; whatever is left of the group afterwards
    (a player a tool started and did not wait for) is killed and reported as rc "leftover"."""
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, cwd=cwd, start_new_session=True)
    _groups.add(p.pid)
    try:
        out, err = p.communicate(timeout=timeout)
        rc = p.returncode
    except subprocess.TimeoutExpired:
        kill_group(p.pid)
        out, err = p.communicate()
        rc = "timeout"
    if group_alive(p.pid):
        kill_group(p.pid)
        rc = "leftover"
    _groups.discard(p.pid)
    return Result(rc, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))


def run_on_pty(argv, env, cwd, timeout=CHILD_LIMIT_S):
    """Runs argv in a process group of its own with its stderr on a pseudo-terminal, for what
    a tool shows only to a terminal; the Result's err is what the terminal received."""
    master, slave = pty.openpty()
    chunks = []

    def drain():
        while True:
            try:
                b = os.read(master, 4096)
            except OSError:  # EIO once the last writer has closed the terminal
                return
            if not b:
                return
            chunks.append(b)

    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=slave, env=env, cwd=cwd,
                         start_new_session=True)
    _groups.add(p.pid)
    os.close(slave)
    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        out, _ = p.communicate(timeout=timeout)
    finally:
        kill_group(p.pid)
        p.wait()
        _groups.discard(p.pid)
    reader.join(10)
    os.close(master)
    return Result(p.returncode, out.decode("utf-8", "replace"),
                  b"".join(chunks).decode("utf-8", "replace"))


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fnv1a(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def channel_id(location, tvg_id=""):
    return fnv1a(location.encode() + b"\x1f" + tvg_id.encode())


def find_tool(name):
    for c in (shutil.which(name), "/usr/sbin/" + name, "/usr/bin/" + name):
        if c and os.access(c, os.X_OK):
            return c
    return None


def deadline_poll(fn, limit_s=10):
    """Calls fn until it returns something true or the time is up; returns its last value."""
    end = time.monotonic() + limit_s
    while True:
        v = fn()
        if v or time.monotonic() > end:
            return v
        time.sleep(0.02)


class Nginx:
    """A real nginx in the scratch directory `d`. A subclass's configure() picks free ports and
    returns the configuration text and the ports to wait for; a port another process took in
    the meantime makes nginx fail, and the next of three tries picks new ones. With `error_log`
    nginx writes its errors there instead of to the file d/stderr."""

    def __init__(self, d, error_log=None):
        self.d, self.error_log, self.proc = d, error_log, None

    def configure(self):
        raise NotImplementedError

    def start(self, nginx=None):
        nginx = nginx or find_tool("nginx")
        at_cleanup(self.stop)
        stderr = os.path.join(self.d, "stderr")
        for _attempt in range(3):
            text, ports = self.configure()
            conf = os.path.join(self.d, "nginx.conf")
            with open(conf, "w") as f:
                f.write(text)
            with open(stderr, "wb") as err:
                self.proc = subprocess.Popen(
                    [nginx, "-p", self.d, "-e", self.error_log or "stderr", "-c", conf],
                    stdout=subprocess.DEVNULL, stderr=err)
            if self._wait_ready(ports):
                return self
            self.stop()
        with open(self.error_log or stderr, errors="replace") as f:
            raise RuntimeError("nginx did not start:\n" + f.read()[-2000:])

    def _wait_ready(self, ports):
        def ready():
            if self.proc.poll() is not None:
                return "exited"
            try:
                for p in ports:
                    socket.create_connection(("127.0.0.1", p), timeout=1).close()
                return "up"
            except OSError:
                return None
        return deadline_poll(ready) == "up"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None


def begin(prefix):
    """Arms the watchdog and the cleanups; returns a scratch directory removed at the end."""
    signal.signal(signal.SIGALRM, watchdog)
    signal.alarm(RUN_LIMIT_S)
    atexit.register(cleanup_all)
    work = tempfile.mkdtemp(prefix=prefix)
    at_cleanup(lambda: shutil.rmtree(work, ignore_errors=True))
    return work


def missing_tools(names):
    """The exit status of a suite whose tools are not installed: skipped, or a failure where
    OVIPTV_REQUIRE_TOOLS is set (CI, which installs them: a skip there would hide the check)."""
    what = "%s not installed (scripts/deps.sh installs the test tools)" % ", ".join(names)
    if os.environ.get("OVIPTV_REQUIRE_TOOLS"):
        print("FAIL: " + what)
        return 1
    print("SKIP: " + what)
    return SKIP


def run_suite(case, pattern=None):
    """Runs the tests of `case` (those whose name contains `pattern`); the exit status: 0,
    1 when one failed, SKIP when every test that ran was skipped."""
    loader = unittest.TestLoader()
    if pattern:
        loader.testNamePatterns = ["*%s*" % pattern]
    suite = loader.loadTestsFromTestCase(case)
    try:
        result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    finally:
        cleanup_all()
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return SKIP
    return 0
