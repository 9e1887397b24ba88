"""The test kernel harness: a kernel slow to start leaves no reply of its start-up behind, where the first cell would
take it for its own."""

from kernels import run_cell, started_kernel


def test_a_slow_kernel_start_leaves_no_reply_for_the_first_cell(tmp_path):
    home = tmp_path / "kernel"
    startup = home / "ipython" / "profile_default" / "startup"
    startup.mkdir(parents=True)
    # The kernel answers nothing while it starts: the client asks whether it is ready several times.
    (startup / "00-slow.py").write_text("import time\ntime.sleep(3)\n")
    with started_kernel(home) as (_, kc):
        msg_id, _, reply = run_cell(kc, "x = 1")
    assert reply["status"] == "ok"
