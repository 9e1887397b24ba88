"""Several clients and workers of the remote worker application on one
loopback Redis, with worker kills, worker pauses (the whole process group
stopped for 2-15 s, as on a frozen host), Redis restarts and Redis pauses
(SIGSTOP, 2-8 s) landing at random while requests are queued behind busy
workers, taken, or running, and clients interrupted (Ctrl-C) while they
wait, most during a Redis pause or restart. Clients also ping now and then,
while the workers are busy. Not a test
(it runs for minutes and reports figures): run it by hand,

    .venv/bin/python tests/executors/remote_executor/chaos_run.py [seconds]

Every request's cell writes a start line and an end line into a shared file;
from these and the clients' records it counts the requests answered, lost
and never run, lost after they began, and the requests run twice, answered
wrongly, falsely reported lost (as never run but run, or as not run to its
end but ended), or waited on more than 30 s after their fate was decided
(their end line, or the last kill or restart before the client gave up), and
the claim keys left of answered requests; of the interrupts, the requests
that ran after an interrupt that said nothing more (withdrawn) and the
longest time an interrupt took to reach its caller; and the pings that found
no worker although Redis was in no trouble. Exit status 1 when any of these
counts is not 0.
"""

import json
import multiprocessing
import os
import random
import signal
import sys
import tempfile
import threading
import time
from contextlib import ExitStack
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import loopback_services  # noqa: E402

WORKERS = 3
CLIENTS = 8
CELL = """
import os, time
with open(runs, "a") as f:
    f.write(f"{rid} start {os.getppid()} {time.time()}\\n")
time.sleep(duration)
with open(runs, "a") as f:
    f.write(f"{rid} done {os.getpid()} {time.time()}\\n")
value = rid
"""


def client(index, broker, backend, runs, records, until):
    import uuid

    import cloudpickle

    from tavrin_core.executors import TavrinRemoteUnitRunner
    from tavrin_core.executors.remote_executor import runner as runner_module
    from tavrin_core.misc.models import TavrinExecutionRequestModel

    class _KeptIds:  # the task id of each request, for the claim count
        last = None

        @classmethod
        def uuid4(cls):
            cls.last = uuid.uuid4()
            return cls.last

    runner_module.uuid = _KeptIds
    rng = random.Random(index)
    runner = TavrinRemoteUnitRunner(f"chaos-{index}", "Chaos", backend, broker)
    count = 0
    signalled = [0.0]

    def interrupted(signum, frame):
        signalled[0] = time.time()
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupted)
    with open(records, "a") as out:
        while time.time() < until:
            if rng.random() < 0.15:
                try:
                    pinged = time.time()
                    ok, text = runner.ping()
                    out.write(json.dumps({"ping": pinged, "returned": time.time(), "ok": ok, "text": text}) + "\n")
                    out.flush()
                except KeyboardInterrupt:
                    pass
            count += 1
            rid = f"c{index}-{count}"
            # Mostly long cells, so that requests queue behind busy workers.
            duration = rng.uniform(2.0, 8.0) if rng.random() < 0.6 else rng.uniform(0.05, 0.5)
            request = TavrinExecutionRequestModel(
                cell_code=CELL, non_module_inputs={"runs": str(runs), "rid": rid, "duration": duration}
            )
            sent = time.time()
            record = {"rid": rid, "sent": sent, "outcome": "pending"}
            out.write(json.dumps(record) + "\n")
            out.flush()
            signalled[0] = 0.0
            try:
                try:
                    response = cloudpickle.loads(runner.execute(cloudpickle.dumps(request), False, False, None))
                    record.update(outcome="answered", value=response.result.non_module_outputs.get("value"))
                except Exception as exc:
                    record.update(outcome=type(exc).__name__, text=str(exc))
            except KeyboardInterrupt as exc:
                record.update(outcome="interrupted", text=str(exc), signalled=signalled[0])
            record["returned"] = time.time()
            record["task_id"] = str(_KeptIds.last)
            out.write(json.dumps(record) + "\n")
            out.flush()


def main(seconds=240.0):
    work = Path(tempfile.mkdtemp(prefix="tavrin-chaos-"))
    runs, records, kills_file = work / "runs", work / "records", work / "kills"
    (work / "redis").mkdir()
    kills = []
    with loopback_services.redis_server(work / "redis") as server, ExitStack() as stack:
        broker, backend = server.url(0), server.url(1)
        slots = [None] * WORKERS
        started = [0]

        def start(slot):
            started[0] += 1
            folder = work / f"worker-{slot}-{started[0]}"
            folder.mkdir()
            manager = loopback_services.celery_worker(
                folder, broker, backend, hostname=f"chaos-{slot}-{started[0]}@localhost", loglevel="WARNING"
            )
            proc = manager.__enter__()
            stack.callback(manager.__exit__, None, None, None)
            slots[slot] = proc

        for slot in range(WORKERS):
            start(slot)
        until = time.time() + seconds
        context = multiprocessing.get_context("spawn")
        clients = [
            context.Process(target=client, args=(i, broker, backend, runs, records, until)) for i in range(CLIENTS)
        ]
        for proc in clients:
            proc.start()

        rng = random.Random(0)
        stop = threading.Event()
        queue = server.client(0)

        def waiting():
            # (requests in the queue, taken by a worker and not begun)
            return queue.llen("celery"), queue.hlen("unacked")

        def interrupt(count):
            # Ctrl-C to some waiting clients.
            for proc in rng.sample(clients, count):
                if proc.is_alive():
                    os.kill(proc.pid, signal.SIGINT)
                    kills.append((time.time(), "interrupt", -1, proc.pid, 0))

        def killer():
            while not stop.wait(rng.uniform(3.0, 9.0)):
                slot = rng.randrange(WORKERS)
                proc = slots[slot]
                kind = rng.choices(
                    ["main", "child", "term", "pause", "redis", "redis-pause", "interrupt"],
                    weights=[4, 2, 1, 6, 2, 3, 2],
                )[0]
                if kind == "interrupt":
                    interrupt(rng.randint(1, 2))
                    continue
                if kind == "redis-pause":
                    length = rng.uniform(2.0, 8.0)
                    kills.append((time.time(), kind, slot, 0, 0))
                    server.proc.send_signal(signal.SIGSTOP)
                    try:
                        stop.wait(rng.uniform(0.2, 1.0))
                        interrupt(rng.randint(1, 3))
                        stop.wait(length)
                    finally:
                        server.proc.send_signal(signal.SIGCONT)
                    kills.append((time.time(), "redis-resume", slot, 0, 0))
                    continue
                if kind == "pause":
                    # The whole group stopped, as on a frozen host.
                    length = rng.uniform(2.0, 15.0)
                    kills.append((time.time(), kind, slot, proc.pid, 0))
                    os.killpg(proc.pid, signal.SIGSTOP)
                    try:
                        stop.wait(length)
                    finally:
                        os.killpg(proc.pid, signal.SIGCONT)
                    kills.append((time.time(), "resume", slot, proc.pid, 0))
                    continue
                if kind == "redis":
                    kills.append((time.time(), kind, slot, *waiting()))
                    server.stop()
                    server.start()
                    kills.append((time.time(), "redis-up", slot, 0, 0))
                    stop.wait(rng.uniform(0.2, 2.0))
                    interrupt(rng.randint(1, 3))
                    continue
                if kind == "child":
                    children = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
                    if not children:
                        continue
                    os.kill(int(children[0]), signal.SIGKILL)
                    kills.append((time.time(), kind, slot, *waiting()))
                    continue
                os.kill(proc.pid, signal.SIGKILL if kind == "main" else signal.SIGTERM)
                kills.append((time.time(), kind, slot, *waiting()))
                if kind == "main":
                    proc.wait(timeout=30)
                else:
                    proc.wait(timeout=60)  # drains its run first
                start(slot)

        thread = threading.Thread(target=killer, daemon=True)
        thread.start()
        while time.time() < until:
            time.sleep(1)
        stop.set()
        thread.join(timeout=120)
        deadline = time.time() + 180
        for proc in clients:
            proc.join(timeout=max(0.0, deadline - time.time()))
            if proc.is_alive():
                print(f"client {proc.pid} still waits 180 s after the end")
                proc.kill()
        time.sleep(20)  # anything given up that ran later would show by now
        kills_file.write_text(json.dumps(kills))
        keys = server.client(1)
        try:
            claims = sorted(key.decode()[len("tavrin-claim-") :] for key in keys.keys("tavrin-claim-*"))
        finally:
            keys.close()
        (work / "claims").write_text(json.dumps(claims))

    return report(work, seconds)


def report(work, seconds):
    runs, records = work / "runs", work / "records"
    kills = json.loads((work / "kills").read_text())
    claims = set(json.loads((work / "claims").read_text()))
    starts, dones, run_worker = {}, {}, {}
    for line in runs.read_text().splitlines() if runs.exists() else []:
        rid, what, pid, at = line.split()
        (starts if what == "start" else dones).setdefault(rid, []).append(float(at))
        if what == "start":
            run_worker[rid] = int(pid)
    answered = lost_not_run = lost_begun = other = 0
    twice = wrong = ran_after_all = ended_after_all = late = claims_left = paused_through = 0
    worst = 0.0
    faults = ("main", "child", "term", "redis", "redis-up", "redis-pause", "redis-resume")
    kill_times = sorted(kill[0] for kill in kills if kill[1] in faults)
    # Redis in trouble: from a restart or pause until 15 s after it is back.
    troubles, trouble_began = [], None
    for at, kind, *_ in kills:
        if kind in ("redis", "redis-pause"):
            trouble_began = at
        elif kind in ("redis-up", "redis-resume") and trouble_began is not None:
            troubles.append((trouble_began, at + 15))
            trouble_began = None
    # Pauses (start, end) of each worker's main process.
    pauses = []
    for at, kind, _slot, pid, *_ in kills:
        if kind == "resume":
            began = max(k[0] for k in kills if k[1] == "pause" and k[0] <= at)
            pauses.append((pid, began, at))
    final, pings = {}, []
    for line in records.read_text().splitlines():
        record = json.loads(line)
        if "ping" in record:
            pings.append(record)
        else:
            final[record["rid"]] = record
    missing = sum(
        1
        for ping in pings
        if not ping["ok"] and not any(began - 2 <= ping["returned"] and ping["ping"] <= end for began, end in troubles)
    )
    interrupts = withdrawn = ran_after_withdrawn = unsure_ran = 0
    slowest_interrupt = 0.0
    never_returned = 0
    for rid, record in final.items():
        if record["outcome"] == "pending":
            never_returned += 1
            continue
        if len(starts.get(rid, [])) > 1:
            twice += 1
        if record["outcome"] == "interrupted":
            interrupts += 1
            if record.get("signalled"):
                slowest_interrupt = max(slowest_interrupt, record["returned"] - record["signalled"])
            ran_after = any(at > record["returned"] for at in starts.get(rid, []) + dones.get(rid, []))
            if record["text"]:
                unsure_ran += ran_after
            else:
                withdrawn += 1
                ran_after_withdrawn += ran_after
                if ran_after:
                    print("ran after a withdrawal:", record)
            continue
        if record["outcome"] == "answered":
            answered += 1
            claims_left += record.get("task_id") in claims
            if rid in starts and rid in dones:
                paused_through += any(
                    pid == run_worker[rid] and end - began > 5 and began < dones[rid][0] and end > starts[rid][0]
                    for pid, began, end in pauses
                )
            if record["value"] != rid or len(dones.get(rid, [])) != 1:
                wrong += 1
                continue
            decided = dones[rid][0]
        elif "WorkerLostError" in record["outcome"]:
            if rid in starts:
                lost_begun += 1
                if "did not run" in record["text"]:
                    ran_after_all += 1
                    print("ran after 'did not run':", record)
                if "not to its end" in record["text"] and rid in dones:
                    ended_after_all += 1
                    print("ended after 'not to its end':", record)
            else:
                lost_not_run += 1
            before = [at for at in kill_times if at <= record["returned"]]
            decided = before[-1] if before else record["sent"]
        else:
            other += 1
            print("other outcome:", record)
            if "did not run" in record.get("text", "") and rid in starts:
                ran_after_all += 1
                print("ran after 'did not run':", record)
            continue
        waited = record["returned"] - max(decided, record["sent"])
        worst = max(worst, waited)
        late += waited > 30
    print(
        f"workers {WORKERS}, clients {CLIENTS}, {seconds:g} s, kills {len(kills)}: "
        + str(
            {
                kind: sum(1 for kill in kills if kill[1] == kind)
                for kind in ("main", "child", "term", "pause", "redis", "redis-pause", "interrupt")
            }
        )
    )
    print(
        f"requests {len(final)}: answered {answered}, "
        f"lost and never run {lost_not_run}, lost after they began {lost_begun}, other errors {other}"
    )
    print(
        f"run twice {twice}, answered wrongly {wrong}, false lost reports {ran_after_all + ended_after_all} "
        f"(never run but ran {ran_after_all}, not to its end but ended {ended_after_all}), "
        f"waits past 30 s {late + never_returned} (longest {worst:.1f} s; never returned {never_returned}), "
        f"claim keys left of answered requests {claims_left}"
    )
    print(f"answered runs whose worker was paused more than 5 s while they ran: {paused_through}")
    print(
        f"interrupts {interrupts}: said withdrawn {withdrawn}, of which ran afterwards {ran_after_withdrawn}; "
        f"said it may still run {interrupts - withdrawn}, of which ran afterwards {unsure_ran}; "
        f"slowest to reach its caller {slowest_interrupt:.1f} s"
    )
    print(
        f"pings {len(pings)}: no worker found {sum(1 for ping in pings if not ping['ok'])}, "
        f"of which with Redis in no trouble {missing}"
    )
    print(
        f"kills with requests in the queue: {sum(1 for kill in kills if kill[1] not in ('pause', 'resume') and kill[3])}, "
        f"with requests taken and not begun: {sum(1 for kill in kills if kill[1] not in ('pause', 'resume') and kill[4])}"
    )
    print(f"files in {work}")
    failures = (twice, wrong, ran_after_all, ended_after_all, late, never_returned, claims_left)
    return 1 if any(failures) or ran_after_withdrawn or missing or slowest_interrupt > 6.5 else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--report"]:
        sys.exit(report(Path(sys.argv[2]), float(sys.argv[3])))
    sys.exit(main(float(sys.argv[1]) if len(sys.argv) > 1 else 240.0))
