#!/usr/bin/env python3
"""Soak of tarnix-worker: the real worker (2 slots) runs N tasks of mixed kinds from the
development server through a proxy that injects faults on a seeded schedule, and is itself
killed with SIGKILL now and then and started again, as a service manager would. At the end it
checks that no result was lost or doubled, that nothing was left behind and that nothing grew,
prints the figures, and exits non-zero when a check failed.

    soak.py --worker build/tarnix-worker --devserver build/tarnix-devserver --tasks 1000

The mix: landing-sweep tasks and their combine step, whose rows must equal the reference rows of
the same seed (sweep-reference.csv, the output of `tarnix-worker task sweep --scenarios 40
--trials 20 --seed 1 --wind-max 12`), and blueprint blocks run by Python that read a downloaded
dataset and write a result file whose bytes the soak knows (every fifth also a file delivered
into a shared folder, compared there), fail, are cancelled from the dashboard or run past a
one-minute limit. A few transfers and a scan of a shared folder run at the start. The faults: a
connection closed before any answer or in the middle of one (claims, finishes, events,
heartbeats, uploads in turn), bursts of 503 and 429, an answer that stalls past the worker's
30-second limit, the server out of reach for 8 seconds, the server process restarted with its
state kept, and the worker killed."""

import argparse
import collections
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_proxy  # noqa: E402

# The result file of a block task: the dataset's digest and the task's index make its bytes, so
# that the soak knows them before the task runs. The same text is put into the block. A task
# whose index is a multiple of DELIVER_EVERY also writes outputs/out/d-INDEX.bin (the bytes of
# index + DELIVERED_OFFSET), which the worker delivers into the shared folder under DELIVER_ROOT.
REFERENCE_SOURCE = '''
def reference(index, dataset_digest):
    import hashlib
    out = bytearray()
    seed = ("%d:%s" % (index, dataset_digest)).encode()
    while len(out) < 40000 + 977 * (index % 50):
        seed = hashlib.sha256(seed).digest()
        out += seed
    return bytes(out)
'''
exec(REFERENCE_SOURCE)
DELIVER_EVERY = 5
DELIVERED_OFFSET = 1000000
DELIVER_ROOT = "delivered"
SWEEP_REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sweep-reference.csv")

BLOCK = '''import hashlib, sys, time
import tarnix_runtime as rt
PLAN = %(plan)r
%(reference)s
index = rt.task["task"]["index"]
kind = PLAN.get(index, "ok")
digest = hashlib.sha256()
for rel, full in sorted(rt.dataset_files("dataset")):
    digest.update(rel.encode())
    with open(full, "rb") as f:
        digest.update(f.read())
if kind == "fail":
    print("failing as planned", file=sys.stderr)
    sys.exit(3)
if kind in ("cancel", "timeout"):
    for n in range(2400):
        rt.progress(n %% 100, "waiting for the end")
        time.sleep(0.25)
rt.progress(50, "writing")
with open("out-%%d.bin" %% index, "wb") as f:
    f.write(reference(index, digest.hexdigest()))
if index %% %(every)d == 0:
    import os
    os.makedirs("outputs/out", exist_ok=True)
    with open("outputs/out/d-%%d.bin" %% index, "wb") as f:
        f.write(reference(index + %(offset)d, digest.hexdigest()))
'''

FAULTS = ["close_before", "close_mid", "burst_503", "burst_429", "stall", "down", "restart"]
CUT_PATHS = [r"^/api/worker/v1/jobs/claim$", r"^/api/worker/v1/tasks/\d+/finish$", r"^/api/worker/v1/tasks/\d+/events$",
             r"^/api/worker/v1/heartbeat$", r"^/api/worker/v1/tasks/\d+/(output|upload)"]


class Plan:
    """What the seed decides: the kind of every block task and when each fault strikes."""

    def __init__(self, tasks, seed):
        rng = random.Random(seed)
        self.tasks = tasks
        self.sweep = max(2, tasks // 50)
        self.blocks = tasks - self.sweep - 1
        indexes = list(range(self.blocks))
        rng.shuffle(indexes)
        count = lambda share, least: max(least, int(self.blocks * share))
        fail, cancel, timeout = count(0.05, 1), count(0.03, 1), count(0.004, 1)
        self.kinds = {}
        for kind, n in (("fail", fail), ("cancel", cancel), ("timeout", timeout)):
            for _ in range(n):
                self.kinds[indexes.pop()] = kind
        # Samples of the worker's size: after the first 100 tasks (half the tasks of a short
        # soak) and at the end. The worker is killed only before the first one.
        self.mid = 100 if tasks >= 200 else tasks // 2
        events = []
        kills = max(1, tasks // 300)
        for _ in range(kills):
            events.append((rng.randint(max(1, self.mid // 5), max(2, self.mid * 4 // 5)), "kill"))
        each = max(1, tasks // 100)
        for fault in FAULTS:
            n = max(1, each // 3) if fault in ("stall", "down", "restart") else each
            for _ in range(n):
                events.append((rng.randint(max(1, tasks // 20), max(2, tasks * 9 // 10)), fault))
        self.events = sorted(events)
        self.rng = rng


class Soak:
    def __init__(self, options):
        self.o = options
        self.plan = Plan(options.tasks, options.seed)
        self.work = options.work or tempfile.mkdtemp(prefix="tarnix-soak-")
        self.failures = []
        self.notes = []
        self.server_lines = []
        self.worker = None
        self.worker_log = os.path.join(self.work, "worker.log")
        self.kills = []  # (done count, task ids in flight)
        self.samples = []  # (done, rss kB, fds, threads, pid)
        self.record = fault_proxy.Record()
        self.faults = fault_proxy.Faults()
        self.faults.stall_seconds = options.stall_seconds

    # ---- set-up ----

    def prepare(self):
        for name in ("state", "worker/data", "shared/notes", "dataset/sub"):
            os.makedirs(os.path.join(self.work, name), exist_ok=True)
        for name, text in (("a.txt", "alpha\n"), ("sub/b.csv", "x,y\n1,2\n3,4\n"), ("c.log", "one\ntwo\n")):
            with open(os.path.join(self.work, "dataset", name), "w") as f:
                f.write(text)
        for name in ("get.txt", "delete.txt"):
            with open(os.path.join(self.work, "shared/notes", name), "w") as f:
                f.write("shared file %s\n" % name)
        digest = hashlib.sha256()
        for rel in sorted(["a.txt", "sub/b.csv", "c.log"]):
            digest.update(rel.encode())
            with open(os.path.join(self.work, "dataset", rel), "rb") as f:
                digest.update(f.read())
        self.dataset_digest = digest.hexdigest()
        with open(os.path.join(self.work, "block.py"), "w") as f:
            f.write(BLOCK % {"plan": self.plan.kinds, "reference": REFERENCE_SOURCE, "every": DELIVER_EVERY,
                             "offset": DELIVERED_OFFSET})

    def server_args(self, restart):
        args = [self.o.devserver, "--state", os.path.join(self.work, "state"), "--heartbeat-seconds", "10",
                "--task-timeout", str(self.o.task_timeout), "--sweep", str(self.plan.sweep), "--scenarios", "40",
                "--trials", "20", "--seed", "1", "--wind-max", "12", "--block", os.path.join(self.work, "block.py"),
                "--block-tasks", str(self.plan.blocks), "--block-dataset", os.path.join(self.work, "dataset"),
                "--data-folder", os.path.join(self.work, "shared"), "--block-deliver", "1:" + DELIVER_ROOT]
        if restart:
            # The jobs are taken up from the state folder, on the port the proxy forwards to; the
            # transfers and the scan were done before.
            return args + ["--resume", "--port", str(self.server_port)]
        return args + ["--transfer", "get:notes/get.txt", "--transfer", "put:inbox/put.txt",
                       "--transfer", "delete:notes/delete.txt", "--scan", "1"]

    def launch_server(self, restart):
        self.server = subprocess.Popen(self.server_args(restart), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True)
        ready = threading.Event()

        def read(server):
            for line in server.stdout:
                self.server_lines.append(line.rstrip("\n"))
                if line.startswith("Pairing code: "):
                    ready.set()
        threading.Thread(target=read, args=(self.server,), daemon=True).start()
        if not ready.wait(60):
            raise SystemExit("the development server did not start:\n" + "\n".join(self.server_lines))

    def restart_server(self):
        """The server process stopped and started again on its state folder, while the worker
        runs tasks: every task must still end with exactly one accepted finish."""
        self.server.send_signal(signal.SIGTERM)
        try:
            self.server.wait(30)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.record.count_fault("server restarted")
        time.sleep(1)
        self.launch_server(True)

    def start_server(self):
        self.launch_server(False)
        text = "\n".join(self.server_lines)
        self.server_port = int(re.search(r"Address: https://127\.0\.0\.1:(\d+)", text).group(1))
        self.ca_file = re.search(r"CA file: (.*)", text).group(1).strip()
        self.code = re.search(r"Pairing code: (\S+)", text).group(1)
        self.proxy = fault_proxy.Proxy(self.server_port, self.ca_file, self.record, self.faults,
                                       [i for i, k in self.plan.kinds.items() if k == "cancel"],
                                       [i for i, k in self.plan.kinds.items() if k == "timeout"])

    def worker_env(self):
        env = dict(os.environ)
        env["HOME"] = self.work
        env.pop("XDG_CONFIG_HOME", None)
        return env

    def pair(self):
        self.config = os.path.join(self.work, "worker/config/worker.json")
        result = subprocess.run([self.o.worker, "pair", self.code, "--server", "http://127.0.0.1:%d" % self.proxy.port,
                                 "--config", self.config, "--data-folder", os.path.join(self.work, "worker/data")],
                                env=self.worker_env(), capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise SystemExit("pairing failed: " + result.stdout + result.stderr)

    def start_worker(self):
        log = open(self.worker_log, "a")
        self.worker = subprocess.Popen([self.o.worker, "run", "--config", self.config], env=self.worker_env(),
                                       stdout=log, stderr=subprocess.STDOUT)
        log.close()

    # ---- the run ----

    def arm(self, fault):
        with self.faults.lock:
            if fault == "close_before":
                self.faults.close_before += 1
            elif fault == "close_mid":
                self.faults.close_mid.append(CUT_PATHS[self.cut_turn % len(CUT_PATHS)])
                self.cut_turn += 1
            elif fault == "burst_503":
                self.faults.burst += [503] * 4
            elif fault == "burst_429":
                self.faults.burst += [429] * 4
            elif fault == "stall":
                self.faults.stall += 1
            elif fault == "down":
                self.faults.down_until = time.monotonic() + 8

    def kill_worker(self, done):
        # The kill strikes while a task runs, at a point the seed chooses (its download, its
        # program, its upload or its finish).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            while not self.record.in_flight() and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(self.plan.rng.uniform(0.0, 1.5))
            if self.record.in_flight():
                break
        in_flight = sorted(self.record.in_flight())
        self.worker.send_signal(signal.SIGKILL)
        self.worker.wait()
        self.record.count_fault("worker killed")
        self.kills.append((done, in_flight))
        # No process of a task may outlive the worker.
        deadline = time.monotonic() + 10
        while self.task_processes() and time.monotonic() < deadline:
            time.sleep(0.2)
        left = self.task_processes()
        if left:
            self.failures.append("processes of tasks outlived the killed worker: %s" % left)
        time.sleep(1)
        self.start_worker()

    def task_processes(self):
        """Processes other than the worker whose working folder lies in the worker's data folder."""
        data = os.path.realpath(os.path.join(self.work, "worker/data"))
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or (self.worker and int(pid) == self.worker.pid):
                continue
            try:
                cwd = os.readlink("/proc/%s/cwd" % pid)
            except OSError:
                continue
            if cwd == data or cwd.startswith(data + "/"):
                found.append(int(pid))
        return found

    def sample(self, done):
        pid = self.worker.pid
        try:
            with open("/proc/%d/status" % pid) as f:
                status = f.read()
            rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
            threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
            targets = []
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    targets.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
                except OSError:
                    pass
            fds = len(targets)
        except (OSError, AttributeError):
            return None
        return (done, rss, fds, threads, pid, sorted(targets))

    @staticmethod
    def smallest(samples):
        """The sample with the fewest descriptors (then threads): what the worker holds between requests."""
        return min(samples, key=lambda s: (s[2], s[3])) if samples else None

    def expected_done(self):
        return self.plan.tasks

    def data_done(self):
        text = "\n".join(self.server_lines)
        transfers = len(re.findall(r"^transfer \d+ .*: (done|failed)", text, re.M))
        scans = len(re.findall(r"^scan \d+: (done|failed)", text, re.M))
        return transfers >= 3 and scans >= 1

    def run(self):
        self.start = time.monotonic()
        self.cut_turn = 0
        events = list(self.plan.events)
        deadline = self.start + self.o.time_limit
        mid_window = []
        while True:
            done = self.record.done()
            while events and events[0][0] <= done:
                _, fault = events.pop(0)
                if fault == "kill":
                    self.kill_worker(done)
                elif fault == "restart":
                    if self.data_done():
                        self.restart_server()
                    else:  # the transfers and the scan are not taken up again: later
                        events.insert(0, (done + 1, fault))
                        break
                else:
                    self.arm(fault)
            if done >= self.plan.mid and len(mid_window) < 20:
                s = self.sample(done)
                if s:
                    mid_window.append(s)
            if done >= self.expected_done() and self.data_done() and not self.record.in_flight():
                break
            if self.worker.poll() is not None:
                self.failures.append("the worker ended by itself with exit code %d" % self.worker.returncode)
                self.start_worker()
            if time.monotonic() > deadline:
                self.failures.append("time limit: %d of %d tasks done after %d s" %
                                     (done, self.expected_done(), self.o.time_limit))
                break
            time.sleep(0.5)
        self.elapsed = time.monotonic() - self.start
        # The worker idles for a few heartbeats before its final size is taken; like the middle
        # one, the final sample is the smallest of a few, so that a request in flight at one
        # moment (its connection, a file it writes) is not counted as growth.
        time.sleep(self.o.idle_seconds)
        end_window = []
        for _ in range(6):
            s = self.sample(self.record.done())
            if s:
                end_window.append(s)
            time.sleep(0.5)
        self.end_sample = self.smallest(end_window)
        self.mid_sample = self.smallest(mid_window)

    # ---- the checks ----

    def check(self):
        r = self.record
        killed = set(t for _, flight in self.kills for t in flight)
        with r.lock:
            claims = dict(r.claims)
            accepted = dict(r.accepted)
            statuses = dict(r.status)
            errors = dict(r.error)
        # Every task handed out ends with exactly one finish the server accepted.
        for task, claim in sorted(claims.items()):
            if accepted.get(task, 0) != 1:
                self.failures.append("task %d (job %s index %s) has %d accepted finishes" %
                                     (task, claim["job"], claim["index"], accepted.get(task, 0)))
        if len(claims) != self.expected_done():
            self.failures.append("%d tasks handed out, %d expected" % (len(claims), self.expected_done()))
        # A task handed out more than once was running when the worker was killed, or its claim
        # answer was cut.
        again = sorted(t for t, c in claims.items() if len(c["attempts"]) > 1)
        unexplained = [t for t in again if t not in killed]
        self.notes.append("tasks handed out again: %d (in flight at a kill: %d)" % (len(again), len(killed)))
        if unexplained:
            self.notes.append("handed out again without a kill (a claim answer cut or a stall): %s" % unexplained)
        # Statuses as planned, and every result byte-identical to the reference. An input that
        # cannot be downloaded fails its task at once (downloads of inputs are not retried): a
        # task planned to succeed may fail so while a fault strikes.
        wrong, compared, input_failures = [], 0, []
        for task, claim in claims.items():
            if not claim["block"]:
                if statuses.get(task) != "succeeded":
                    wrong.append((task, "sweep", statuses.get(task)))
                continue
            kind = self.plan.kinds.get(claim["index"], "ok")
            status = statuses.get(task)
            expected = {"ok": "succeeded", "fail": "failed", "cancel": "canceled"}.get(kind)
            if status == "failed" and errors.get(task, "").startswith("Cannot download "):
                input_failures.append(task)
            elif (expected and status != expected) or (kind == "timeout" and status == "succeeded"):
                wrong.append((task, kind, status))
            if kind == "ok" and status == "succeeded":
                path = os.path.join(self.work, "state/jobs", str(claim["job"]), str(task), "files",
                                    "out-%d.bin" % claim["index"])
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    data = None
                compared += 1
                if data != reference(claim["index"], self.dataset_digest):
                    self.failures.append("result of task %d differs from the reference" % task)
        if wrong:
            self.failures.append("tasks that did not end as planned (task, plan, status): %s" % wrong[:20])
        self.notes.append("tasks failed by a fault during their input downloads (not retried): %d" % len(input_failures))
        with r.lock:
            faults = sum(count for name, count in r.faults.items() if name != "worker killed")
        if len(input_failures) > 4 * faults:
            self.failures.append("%d tasks failed on their inputs, more than the faults explain" % len(input_failures))
        self.compared = compared
        self.check_sweep_rows(claims, statuses)
        self.check_deliveries(claims, statuses)
        self.statuses = {}
        for status in statuses.values():
            self.statuses[status] = self.statuses.get(status, 0) + 1
        self.check_leftovers(killed)
        self.check_growth()

    def check_sweep_rows(self, claims, statuses):
        """The rows of the sweep's tasks, and the combined table, equal the reference rows."""
        with open(SWEEP_REFERENCE) as f:
            reference_lines = f.read().splitlines()
        header, reference_rows = reference_lines[0], sorted(reference_lines[1:], key=lambda r: int(r.split(",")[0]))
        rows, combined = [], None
        for task, claim in claims.items():
            if claim["block"] or statuses.get(task) != "succeeded":
                continue
            folder = os.path.join(self.work, "state/jobs", str(claim["job"]), str(task), "files")
            for name in ("results.csv", "all-results.csv"):
                try:
                    with open(os.path.join(folder, name)) as f:
                        lines = f.read().splitlines()
                except OSError:
                    continue
                if not lines or lines[0] != header:
                    self.failures.append("task %d: %s does not begin with the reference header" % (task, name))
                    continue
                if name == "results.csv":
                    rows += lines[1:]
                else:
                    combined = lines[1:]
        rows.sort(key=lambda r: int(r.split(",")[0]) if r.split(",")[0].isdigit() else -1)
        if rows != reference_rows:
            self.failures.append("the sweep's rows (%d) differ from the %d reference rows" % (len(rows), len(reference_rows)))
        if combined != reference_rows:
            self.failures.append("the combined sweep table differs from the reference rows (%s)" %
                                 ("missing" if combined is None else "%d rows" % len(combined)))
        self.sweep_rows = len(rows)

    def check_deliveries(self, claims, statuses):
        """Every delivering block task that succeeded left its file in the shared folder, byte for
        byte; nothing else is there."""
        expected = {}
        for task, claim in claims.items():
            index = claim["index"]
            if claim["block"] and statuses.get(task) == "succeeded" and index % DELIVER_EVERY == 0:
                expected["d-%d.bin" % index] = index
        folder = os.path.join(self.work, "shared", DELIVER_ROOT, "out")
        found = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        for name, index in sorted(expected.items()):
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    data = f.read()
            except OSError:
                self.failures.append("delivered file %s is not in the shared folder" % name)
                continue
            if data != reference(index + DELIVERED_OFFSET, self.dataset_digest):
                self.failures.append("delivered file %s differs from the reference" % name)
        extra = [name for name in found if name not in expected]
        if extra:
            self.notes.append("delivered files of tasks that did not succeed: %s" % extra[:10])
        reports = len(re.findall(r": delivered outputs/out/d-\d+\.bin ", "\n".join(self.server_lines)))
        self.notes.append("delivery reports the server received: %d" % reports)
        self.delivered = len(expected)

    def check_leftovers(self, killed):
        """No temporary file is left, and no task folder but those of killed tasks (with whatever
        their task left in them: the job-file limit's clean-up removes them by its rules)."""
        task_folders = []
        jobs = os.path.join(self.work, "worker/data/jobs")
        if os.path.isdir(jobs):
            for job in os.listdir(jobs):
                for task in os.listdir(os.path.join(jobs, job)):
                    if os.path.isdir(os.path.join(jobs, job, task)):
                        task_folders.append(os.path.join(jobs, job, task))
        self.notes.append("task folders left: %d %s (killed tasks: %d)" %
                          (len(task_folders), [os.path.relpath(f, jobs) for f in task_folders[:10]], len(killed)))
        if len(task_folders) > len(killed):
            self.failures.append("more task folders left (%d) than tasks killed (%d)" % (len(task_folders), len(killed)))
        left_parts, excused = [], []
        for root in ("worker/data", "shared"):
            for folder, dirs, files in os.walk(os.path.join(self.work, root)):
                for name in files:
                    if name.endswith(".part") or name.startswith(".tarnix-part") or name.startswith(".tarnix-tmp"):
                        path = os.path.join(folder, name)
                        inside = any(path.startswith(f + "/") for f in task_folders)
                        (excused if inside and len(task_folders) <= len(killed) else left_parts).append(path)
        if excused:
            self.notes.append("temporary files in the folders of killed tasks: %d" % len(excused))
        if left_parts:
            self.failures.append("temporary files left: %s" % left_parts[:10])
        left = self.task_processes()
        if left:
            self.failures.append("task processes still running while the worker is idle: %s" % left)

    def check_growth(self):
        self.drift = None
        if not self.mid_sample or not self.end_sample or self.mid_sample[4] != self.end_sample[4]:
            self.failures.append("no samples of one worker process to compare (mid %s, end %s)" %
                                 (self.mid_sample, self.end_sample))
            return
        done_mid, rss_mid, fds_mid, threads_mid, _, targets_mid = self.mid_sample
        done_end, rss_end, fds_end, threads_end, _, targets_end = self.end_sample
        between = max(1, done_end - done_mid)
        self.drift = {"tasks between": between, "rss kB": rss_end - rss_mid, "fds": fds_end - fds_mid,
                      "threads": threads_end - threads_mid}
        if fds_end > fds_mid:
            added = collections.Counter(targets_end) - collections.Counter(targets_mid)
            gone = collections.Counter(targets_mid) - collections.Counter(targets_end)
            self.failures.append("descriptors grew from %d to %d (new: %s; gone: %s)" %
                                 (fds_mid, fds_end, ", ".join(sorted(added.elements())),
                                  ", ".join(sorted(gone.elements())) or "none"))
        if threads_end > threads_mid:
            self.failures.append("threads grew from %d to %d" % (threads_mid, threads_end))
        per_thousand = (rss_end - rss_mid) * 1000.0 / between
        # Resident memory moves by a few hundred kB with the allocator's arenas: the bound is
        # judged over 500 tasks or more only.
        if between >= 500 and per_thousand > 1024:
            self.failures.append("resident memory grew %.0f kB per 1000 tasks" % per_thousand)

    # ---- the end ----

    def stop(self):
        if self.worker and self.worker.poll() is None:
            self.worker.send_signal(signal.SIGTERM)
            try:
                code = self.worker.wait(60)
                if code != 0:
                    self.failures.append("the worker's stop ended with exit code %d" % code)
            except subprocess.TimeoutExpired:
                self.worker.kill()
                self.failures.append("the worker did not stop within 60 s")
        time.sleep(1)
        left = self.task_processes()
        if left:
            self.failures.append("processes left after the worker stopped: %s" % left)
        if getattr(self, "proxy", None):
            self.proxy.stop()
        if getattr(self, "server", None) and self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(30)
            except subprocess.TimeoutExpired:
                self.server.kill()

    def report(self):
        r = self.record
        print("Soak: %d tasks (seed %d): %d landing-sweep tasks and their combine, %d blocks" %
              (self.plan.tasks, self.o.seed, self.plan.sweep, self.plan.blocks))
        print("  finishes accepted: %d; statuses: %s; finishes refused by the server: %d" %
              (r.done(), ", ".join("%s %d" % kv for kv in sorted(self.statuses.items())), r.refused_finishes))
        print("  results compared byte for byte with the reference: %d" % self.compared)
        print("  files delivered to the shared folder and compared there: %d" % getattr(self, "delivered", 0))
        print("  sweep rows compared with the reference rows: %d (and the combined table)" % getattr(self, "sweep_rows", 0))
        print("  faults injected: %s" % ", ".join("%s %d" % kv for kv in sorted(r.faults.items())))
        print("  worker kills: %d, tasks in flight at them: %d" % (len(self.kills), sum(len(f) for _, f in self.kills)))
        print("  requests through the proxy: %d" % r.requests)
        for note in self.notes:
            print("  " + note)
        if self.mid_sample and self.end_sample:
            for label, s in (("after %d tasks" % self.mid_sample[0], self.mid_sample),
                             ("at the end (%d tasks)" % self.end_sample[0], self.end_sample)):
                print("  worker %s: resident %d kB, %d descriptors, %d threads" % (label, s[1], s[2], s[3]))
        if self.drift:
            d = self.drift
            print("  drift over %d tasks: resident %+d kB (%+.0f kB per 1000 tasks), descriptors %+d, threads %+d" %
                  (d["tasks between"], d["rss kB"], d["rss kB"] * 1000.0 / d["tasks between"], d["fds"], d["threads"]))
        print("  time: %.0f s, %.1f tasks per minute" % (self.elapsed, self.plan.tasks * 60.0 / max(1, self.elapsed)))
        if self.failures:
            print("Soak FAILED:")
            for failure in self.failures:
                print("  - " + failure)
        else:
            print("Soak passed: every check held.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--tasks", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--work", help="folder for the run (default: a new temporary folder, removed when passed)")
    parser.add_argument("--task-timeout", type=int, default=45, help="the server's task time-out, seconds")
    parser.add_argument("--stall-seconds", type=int, default=35)
    parser.add_argument("--idle-seconds", type=int, default=15)
    parser.add_argument("--time-limit", type=int, default=0, help="seconds; default 300 + 12 per task")
    options = parser.parse_args()
    if options.tasks < 20:
        parser.error("--tasks must be at least 20")
    if not options.time_limit:
        options.time_limit = 300 + 12 * options.tasks
    soak = Soak(options)
    try:
        soak.prepare()
        soak.start_server()
        soak.pair()
        soak.start_worker()
        soak.run()
        soak.check()
    finally:
        soak.stop()
    soak.report()
    if soak.failures:
        print("Work folder kept: " + soak.work)
        print("Worker log: " + soak.worker_log)
        return 1
    if not options.work:
        shutil.rmtree(soak.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
