"""Runtime module of the Tarnix development server.

The worker starts this module ("python -u tarnix_runtime.py") in the task folder; it runs the
block, "block.py", as the program. A block imports it for its task and to report:

    import tarnix_runtime as rt
    rt.progress(50, "half way")           # ::progress line: progress and note of the task
    rt.log("a line for the job log")      # an ordinary output line
    rt.telemetry(loss=0.25, step=10)      # ::telemetry line: one item for the dashboard
    rt.task                               # task.json: {"task": {...}, "inputs": {...}, ...}
    rt.inputs("dataset")                  # the input items of one port
"""
import json
import os
import runpy
import sys


def _load_task():
    try:
        with open("task.json", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


task = _load_task()


def inputs(port):
    """The input items of a port ([] when the block has none)."""
    return task.get("inputs", {}).get(port, [])


def dataset_files(port):
    """(relative path, full path) of every file of the datasets of a port."""
    found = []
    for item in inputs(port):
        root = item.get("dataset", {}).get("root")
        if not root:
            continue
        for folder, _, names in os.walk(root):
            for name in sorted(names):
                full = os.path.join(folder, name)
                found.append((os.path.relpath(full, root), full))
    return sorted(found)


def progress(percent, note=""):
    print("::progress %d %s" % (max(0, min(100, int(percent))), note), flush=True)


def log(message):
    print(str(message).replace("\n", " "), flush=True)


def telemetry(**values):
    print("::telemetry " + json.dumps(values), flush=True)


if __name__ == "__main__":
    sys.modules["tarnix_runtime"] = sys.modules["__main__"]
    sys.path.insert(0, os.getcwd())
    runpy.run_path("block.py", run_name="__main__")
