#!/usr/bin/env python3
"""Power cuts at every file-system call of qwynctl's restore, undo and backups.

Each command runs on a fresh copy of a prepared tree under libpcut (see pcut.c), which ends it at a
chosen call and leaves the tree as a disk could hold it after a power cut there, under one of three
models. Then the data directory is opened twice (recovery) and checked:
  - it opens; the twelve live tables pass integrity_check and are wholly the data from before the
    command or wholly the data after it (taken from a run without a cut);
  - the tables kept for undo are complete: those from before, or those the command replaced;
  - no work file of a restore or undo is left;
  - an archive is the old one byte for byte or a new one that verifies; rotation never loses a good
    archive; the last-backup setting names an existing archive;
  - after the next backup, no temporary file of any writer is left.

  sweep.py --qwynctl BIN --lib LIB              every distinct cut point, all commands and models
  sweep.py ... --sample 6                        6 cut points per command and model (and the end)
  sweep.py ... --selftest                        the harness itself, on planted faults

A cut before a call that only writes data leaves what a cut before the call after it leaves under
the strict and ordered models (data counts only once synced), so the distinct cut points are those
next to a call that changes names or syncs, and the end of the run.
"""

import argparse
import collections
import concurrent.futures
import hashlib
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading

CUT_STATUS = 86
VERSION = "3.2"
MODELS = ("strict", "ordered", "random")
COMMANDS = ("restore", "restore-over-undo", "undo-restore", "backup", "rotate")
TABLES = ("AutoPmt", "Cat", "CatLook", "Chart", "Colors", "Company", "Custom", "DebtSvc", "Detail",
          "LookHowPd", "Path", "Report")
KEEP = 1
TIMEOUT = 120


class Harness:
    def __init__(self, qwynctl, lib, work):
        self.qwynctl = qwynctl
        self.lib = lib
        self.work = work
        self.env = dict(os.environ)
        for key in list(self.env):
            if key.startswith("PCUT_") or key in ("LD_PRELOAD", "QWYN_CONFIG"):
                del self.env[key]
        self.env["XDG_CONFIG_HOME"] = os.path.join(work, "config")
        self.env["TMPDIR"] = os.path.join(work, "tmp")
        os.makedirs(self.env["XDG_CONFIG_HOME"], exist_ok=True)
        os.makedirs(self.env["TMPDIR"], exist_ok=True)
        self.verified = {}
        self.lock = threading.Lock()

    def ctl(self, *args, cut=None, root=None, model="strict", seed=0, count_file=None, log_file=None):
        env = dict(self.env)
        if root is not None:
            env.update(LD_PRELOAD=self.lib, PCUT_ROOT=root, PCUT_CUT=str(cut or 0), PCUT_MODEL=model,
                       PCUT_SEED=str(seed), PCUT_STATUS=str(CUT_STATUS))
            if count_file:
                env["PCUT_COUNT"] = count_file
            if log_file:
                env["PCUT_LOG"] = log_file
        r = subprocess.run([self.qwynctl, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=TIMEOUT)
        return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")

    def verifies(self, archive):
        with open(archive, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        with self.lock:
            if digest in self.verified:
                return self.verified[digest]
        ok = self.ctl("verify", archive, "--prog-version", VERSION)[0] == 0
        with self.lock:
            self.verified[digest] = ok
        return ok


def fingerprint(folder):
    """Each table's rows as a digest, and its integrity_check; None for a missing table."""
    out = {}
    for t in TABLES:
        path = os.path.join(folder, t + ".adt")
        if not os.path.isfile(path):
            out[t] = None
            continue
        try:
            db = sqlite3.connect(path)
            db.text_factory = bytes
            check = db.execute("PRAGMA integrity_check").fetchall()
            rows = sorted(repr(r) for r in db.execute('SELECT * FROM "%s"' % t))
            db.close()
            out[t] = ("ok" if check == [(b"ok",)] else "damaged: %r" % check[:3],
                      hashlib.sha256("\n".join(rows).encode()).hexdigest())
        except sqlite3.Error as e:
            out[t] = ("unreadable: %s" % e, "")
    return out


def digests(fp):
    return {t: v[1] if v else None for t, v in fp.items()}


def backup_setting(data):
    db = sqlite3.connect(os.path.join(data, "Path.adt"))
    db.text_factory = bytes
    row = db.execute("SELECT Path_Path, Path_FileName FROM Path WHERE Path_UserID = ? AND Path_ReportLink = ?",
                     ("$SYS", "BACKUP")).fetchone()
    db.close()
    return os.path.join(row[0].decode(), row[1].decode()) if row else None


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def copy_tree(template_root, root):
    """A copy of a prepared tree, the absolute paths it records turned to the copy's."""
    shutil.copytree(template_root, root)
    sources = os.path.join(root, "rot", ".qwynctl-sources")
    if os.path.isfile(sources):
        with open(sources) as f:
            text = f.read()
        with open(sources, "w") as f:
            f.write(text.replace(template_root, root))
    db = sqlite3.connect(os.path.join(root, "data", "Path.adt"))
    db.text_factory = bytes
    db.execute("UPDATE Path SET Path_Path = replace(Path_Path, ?, ?) WHERE Path_UserID = ? AND Path_ReportLink = ?",
               (template_root, root, "$SYS", "BACKUP"))
    db.commit()
    db.close()


def drop_last_rows(folder, n):
    for t in TABLES:
        db = sqlite3.connect(os.path.join(folder, t + ".adt"))
        for _ in range(n):
            db.execute('DELETE FROM "%s" WHERE rowid = (SELECT max(rowid) FROM "%s")' % (t, t))
        db.commit()
        db.close()


class Command:
    """One command on a prepared tree: its arguments, and the checks after a cut."""

    def __init__(self, h, name):
        self.h = h
        self.name = name
        self.template = os.path.join(h.work, "templates", name)

    def args(self, root):
        data = os.path.join(root, "data")
        return {
            "restore": ["restore", data, os.path.join(root, "arc", "s1.zip"), "--prog-version", VERSION, "--yes"],
            "restore-over-undo": ["restore", data, os.path.join(root, "arc", "s2.zip"), "--prog-version", VERSION,
                                  "--yes"],
            "undo-restore": ["undo-restore", data, "--yes"],
            "backup": ["backup", data, os.path.join(root, "arc", "b.zip"), "--prog-version", VERSION],
            "rotate": ["backup", data, "--into", os.path.join(root, "rot"), "--keep", str(KEEP), "--prog-version",
                       VERSION],
        }[self.name]

    def prepare(self, states, archives):
        h = self.h
        shutil.rmtree(self.template, ignore_errors=True)
        root = os.path.join(self.template, "root")
        data = os.path.join(root, "data")
        os.makedirs(os.path.join(root, "arc"))
        shutil.copytree(states[0], data)
        if self.name.startswith("restore") or self.name == "undo-restore":
            for a in archives:
                shutil.copy(a, os.path.join(root, "arc"))
        if self.name in ("restore-over-undo", "undo-restore"):
            self.must(h.ctl("restore", data, os.path.join(root, "arc", "s1.zip"), "--prog-version", VERSION, "--yes"))
        if self.name == "backup":
            self.must(h.ctl(*self.args(root)))
        if self.name == "rotate":
            os.makedirs(os.path.join(root, "rot"))
            for _ in range(KEEP):
                self.must(h.ctl(*self.args(root)))
        self.before = self.snapshot(root)
        # The run without a cut: the state after, and the calls it makes.
        ref = os.path.join(self.template, "ref")
        copy_tree(root, ref)
        count_file = os.path.join(self.template, "count")
        self.log_file = os.path.join(self.template, "calls.log")
        self.must(h.ctl(*self.args(ref), root=ref, count_file=count_file, log_file=self.log_file))
        self.after = self.snapshot(ref)
        with open(count_file) as f:
            self.calls = int(f.read())
        shutil.rmtree(ref)

    def must(self, result):
        if result[0] != 0:
            raise SystemExit("preparing %s failed: %s" % (self.name, result[1]))

    def snapshot(self, root):
        data = os.path.join(root, "data")
        kept = os.path.join(data, ".qwyn-undo")
        snap = {"live": digests(fingerprint(data)),
                "kept": digests(fingerprint(kept)) if os.path.isdir(kept) else None}
        for folder in ("arc", "rot"):
            path = os.path.join(root, folder)
            if os.path.isdir(path):
                snap[folder] = {n: sha(os.path.join(path, n)) for n in os.listdir(path)
                                if n.endswith(".zip") and not n.startswith(".")}
        return snap

    def cut_points(self):
        """Every cut point whose state may differ from its neighbours' (see the module's text)."""
        kinds = []
        with open(self.log_file) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                kinds.append(parts[2] != "data")
        points = {1, self.calls + 1}
        for k in range(1, self.calls + 1):
            if kinds[k - 1]:
                points.update((k, k + 1))
        return sorted(p for p in points if 1 <= p <= self.calls + 1)

    def check(self, root, rc, out):
        h = self.h
        problems = []
        data = os.path.join(root, "data")
        if rc not in (0, CUT_STATUS):
            problems.append("the command failed (%d): %s" % (rc, out.strip()[-300:]))
        for i in (1, 2):
            r = h.ctl("settings", data, "--quiet")
            if r[0] != 0:
                return problems + ["opening %d failed: %s" % (i, r[1].strip()[-300:])]
        fp = fingerprint(data)
        for t, v in fp.items():
            if v is None:
                problems.append("%s.adt is missing" % t)
            elif v[0] != "ok":
                problems.append("%s.adt: %s" % (t, v[0]))
        live = digests(fp)
        kept_dir = os.path.join(data, ".qwyn-undo")
        kept = digests(fingerprint(kept_dir)) if os.path.isdir(kept_dir) else None
        extra = sorted(set(os.listdir(data)) - {t + ".adt" for t in TABLES} - {".qwyn-locks", ".qwyn-undo"})
        if self.name in ("restore", "restore-over-undo", "undo-restore"):
            if extra:
                problems.append("left in the data directory: %s" % extra)
            which = [w for w, snap in (("before", self.before), ("after", self.after)) if live == snap["live"]]
            if not which:
                mixed = sorted(t for t in TABLES if live[t] != self.before["live"][t])
                problems.append("live tables neither wholly before nor wholly after (changed: %s)" % mixed)
            else:
                want = (self.before if which[0] == "before" else self.after)["kept"]
                if kept != want:
                    problems.append("the kept tables are not those %s the command (%s)" % (
                        which[0], "missing" if kept is None else
                        sorted(t for t in TABLES if not want or kept[t] != want[t])))
            return problems
        # Backups change no table but Path, which takes the setting.
        for t in TABLES:
            if t != "Path" and live[t] != self.before["live"][t]:
                problems.append("%s.adt changed" % t)
        folder = os.path.join(root, "arc" if self.name == "backup" else "rot")
        setting = backup_setting(data)
        if not setting or not os.path.isfile(setting):
            problems.append("the last-backup setting names %s, which does not exist" % setting)
        if self.name == "backup":
            archive = os.path.join(folder, "b.zip")
            if not os.path.isfile(archive):
                problems.append("the archive is gone")
            elif sha(archive) != self.before["arc"]["b.zip"] and not h.verifies(archive):
                problems.append("the archive is neither the old one nor a new one that verifies")
        else:
            good = []
            for n in sorted(os.listdir(folder)):
                if not n.startswith("QwynBackup-"):
                    continue
                path = os.path.join(folder, n)
                if self.before["rot"].get(n) == sha(path) or h.verifies(path):
                    good.append(n)
                else:
                    problems.append("%s is under an archive's name but is no good archive" % n)
            if len(good) < KEEP:
                problems.append("only %d good archives left: %s" % (len(good), good))
            if setting and os.path.basename(setting) not in good:
                problems.append("the last-backup setting names %s, no good archive" % setting)
        # The next run removes whatever this one left.
        r = h.ctl(*self.args(root), "--quiet")
        if r[0] != 0:
            problems.append("the next backup failed: %s" % r[1].strip()[-300:])
        left = [n for n in os.listdir(folder)
                if not (n == "b.zip" if self.name == "backup" else
                        n in (".qwynctl.lock", ".qwynctl-sources") or n.startswith("QwynBackup-"))]
        left += [n for n in os.listdir(data) if n.startswith("QwynBackup")]
        if left:
            problems.append("left after the next backup: %s" % sorted(left))
        return problems

    def run(self, cut, model, seed, keep_failed):
        run_dir = tempfile.mkdtemp(prefix="run-", dir=os.path.join(self.h.work, "runs"))
        root = os.path.join(run_dir, "root")
        copy_tree(os.path.join(self.template, "root"), root)
        try:
            rc, out = self.h.ctl(*self.args(root), cut=cut, root=root, model=model, seed=seed)
            problems = self.check(root, rc, out)
        except subprocess.TimeoutExpired:
            problems = ["timed out"]
        if problems and keep_failed:
            dest = os.path.join(self.h.work, "failed", "%s-%s-%d-%d" % (self.name, model, cut, seed))
            shutil.rmtree(dest, ignore_errors=True)
            shutil.move(run_dir, dest)
        else:
            shutil.rmtree(run_dir, ignore_errors=True)
        return problems


def prepare_states(h):
    states = []
    base = os.path.join(h.work, "states")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    s0 = os.path.join(base, "s0")
    r = h.ctl("demo-data", s0, "--detail-rows", "30", "--color-rows", "5", "--quiet")
    if r[0] != 0:
        raise SystemExit("demo-data failed: " + r[1])
    states.append(s0)
    archives = []
    for n in (1, 2):
        s = os.path.join(base, "s%d" % n)
        shutil.copytree(s0, s)
        drop_last_rows(s, n)
        archive = os.path.join(base, "s%d.zip" % n)
        scratch = s + "-scratch"
        shutil.copytree(s, scratch)
        r = h.ctl("backup", scratch, archive, "--prog-version", VERSION, "--quiet")
        if r[0] != 0:
            raise SystemExit("backup of s%d failed: %s" % (n, r[1]))
        states.append(s)
        archives.append(archive)
    return states, archives


def spread(points, n):
    """n points spread over the list, its last (the end of the run) always among them."""
    if n >= len(points):
        return points
    picked = {points[-1]}
    for i in range(n - 1):
        picked.add(points[(i * (len(points) - 1)) // max(1, n - 1)])
    return sorted(picked)


def sweep(h, args):
    states, archives = prepare_states(h)
    os.makedirs(os.path.join(h.work, "runs"), exist_ok=True)
    commands = []
    for name in args.commands.split(","):
        c = Command(h, name)
        c.prepare(states, archives)
        commands.append(c)
    jobs = []
    for c in commands:
        points = c.cut_points()
        print("%-18s %5d calls, %4d distinct cut points" % (c.name, c.calls, len(points)), flush=True)
        if args.sample:
            points = spread(points, args.sample)
        for model in args.models.split(","):
            for cut in points:
                for s in range(args.seeds if model == "random" else 1):
                    jobs.append((c, cut, model, cut * 1000 + s))
    runs = collections.Counter()
    failures = collections.Counter()
    shown = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(c.run, cut, model, seed, shown < 20): (c, cut, model, seed)
                   for c, cut, model, seed in jobs}
        for f in concurrent.futures.as_completed(futures):
            c, cut, model, seed = futures[f]
            runs[(c.name, model)] += 1
            problems = f.result()
            if problems:
                failures[(c.name, model)] += 1
                if shown < 20:
                    shown += 1
                    print("FAIL %s %s cut %d seed %d: %s" % (c.name, model, cut, seed, "; ".join(problems)),
                          flush=True)
    print("%-18s %-8s %6s %8s" % ("command", "model", "runs", "failures"))
    for c in commands:
        for model in args.models.split(","):
            print("%-18s %-8s %6d %8d" % (c.name, model, runs[(c.name, model)], failures[(c.name, model)]))
    print("total: %d runs, %d failures" % (sum(runs.values()), sum(failures.values())))
    return 1 if failures else 0


PLANTED = r"""
import os, sys
root, case = sys.argv[1], sys.argv[2]
def put(path, data, sync):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, data)
    if sync:
        os.fsync(fd)
    os.close(fd)
def sync_dir(path):
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
if case in ("rename", "rename-synced"):
    put(os.path.join(root, "tmp"), b"new", True)
    os.rename(os.path.join(root, "tmp"), os.path.join(root, "target"))
    if case == "rename-synced":
        sync_dir(root)
elif case == "move":
    os.rename(os.path.join(root, "sub", "file"), os.path.join(root, "file"))
    sync_dir(os.path.join(root, "sub"))
elif case == "unsynced-data":
    put(os.path.join(root, "target"), b"new", False)
elif case == "link-then-unlink":
    os.link(os.path.join(root, "sub", "file"), os.path.join(root, "file"))
    sync_dir(root)
    os.unlink(os.path.join(root, "sub", "file"))
"""


def selftest(h):
    """The harness on faults planted in a small program: it must find what a power cut loses."""
    base = os.path.join(h.work, "selftest")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    program = os.path.join(base, "planted.py")
    with open(program, "w") as f:
        f.write(PLANTED)
    root = os.path.join(base, "root")

    def run(case, model, cut=None, seed=0):
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "sub"))
        for path, data in (("target", b"old"), ("sub/file", b"moved")):
            with open(os.path.join(root, path), "wb") as f:
                f.write(data)
        count = os.path.join(base, "count")
        env = dict(h.env, LD_PRELOAD=h.lib, PCUT_ROOT=root, PCUT_MODEL=model, PCUT_SEED=str(seed),
                   PCUT_COUNT=count, PCUT_CUT="0", PCUT_STATUS=str(CUT_STATUS))
        if cut == "end":
            # The run without a cut first, for the number of its calls.
            subprocess.run([sys.executable, program, root, case], env=env, check=True, timeout=60)
            with open(count) as f:
                cut = int(f.read()) + 1
            return run(case, model, cut, seed)
        env["PCUT_CUT"] = str(cut or 0)
        rc = subprocess.run([sys.executable, program, root, case], env=env, timeout=60).returncode
        files = {}
        for folder, _, names in os.walk(root):
            for n in names:
                with open(os.path.join(folder, n), "rb") as f:
                    files[os.path.relpath(os.path.join(folder, n), root)] = f.read()
        return rc, files

    cases = [
        # case, model, cut, what the tree must hold afterwards
        ("rename", "strict", "end", {"target": b"old", "sub/file": b"moved"}),
        ("rename", "ordered", "end", {"target": b"new", "sub/file": b"moved"}),
        ("rename-synced", "strict", "end", {"target": b"new", "sub/file": b"moved"}),
        ("rename", "strict", 1, {"target": b"old", "sub/file": b"moved"}),
        ("unsynced-data", "ordered", "end", {"target": b"old", "sub/file": b"moved"}),
        # A rename between folders with only its source synced: the file has no name left.
        ("move", "strict", "end", {"target": b"old"}),
        ("move", "ordered", "end", {"target": b"old", "file": b"moved"}),
        ("link-then-unlink", "strict", "end", {"target": b"old", "file": b"moved", "sub/file": b"moved"}),
    ]
    failed = 0
    # Every call is numbered: open, write, fsync, rename (and the folder's fsync).
    for case, calls in (("rename", 4), ("rename-synced", 5)):
        run(case, "strict")
        with open(os.path.join(base, "count")) as f:
            counted = int(f.read())
        if counted != calls:
            failed += 1
            print("FAIL %s: %d calls counted, wanted %d" % (case, counted, calls))
    for case, model, cut, want in cases:
        rc, got = run(case, model, cut)
        if rc != CUT_STATUS or got != want:
            failed += 1
            print("FAIL %s %s cut %s: status %d, %r, wanted %r" % (case, model, cut, rc, got, want))
    # The random model keeps an unsynced rename in some runs and loses it in others.
    seen = {run("rename", "random", "end", seed)[1].get("target") for seed in range(12)}
    if seen != {b"old", b"new"}:
        failed += 1
        print("FAIL random model: the unsynced rename went one way only: %r" % seen)
    print("harness self-test: %d of %d checks failed" % (failed, len(cases) + 3))
    return 1 if failed else 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--qwynctl", required=True)
    p.add_argument("--lib", required=True, help="libpcut.so")
    p.add_argument("--work", help="a folder for the runs (default: a new temporary one, removed after)")
    p.add_argument("--commands", default=",".join(COMMANDS))
    p.add_argument("--models", default=",".join(MODELS))
    p.add_argument("--sample", type=int, default=0, help="cut points per command and model (0: all distinct)")
    p.add_argument("--seeds", type=int, default=1, help="runs of the random model per cut point")
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--selftest", action="store_true")
    args = p.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="qwyn-powercut-")
    os.makedirs(work, exist_ok=True)
    h = Harness(os.path.abspath(args.qwynctl), os.path.abspath(args.lib), os.path.abspath(work))
    try:
        return selftest(h) if args.selftest else sweep(h, args)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
