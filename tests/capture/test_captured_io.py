from tavrin_core.capture import TavrinCapturedIO
from tavrin_core.misc.models import TavrinCapturedModel

ITEMS = [
    TavrinCapturedModel(type="stream", name="stdout", text="out\n"),
    TavrinCapturedModel(type="stream", name="<stderr>", text="err\n"),
    TavrinCapturedModel(type="display_data", data={"text/plain": "'shown'"}, metadata={"k": "v"}),
    TavrinCapturedModel(type="clear_output", wait=True),
]


def test_replay_outside_a_kernel_writes_to_the_streams(shell, streams):
    TavrinCapturedIO(captured=ITEMS[:2], ipython_shell=None).show(component_id="cid")
    assert (streams.out(), streams.err()) == ("out\n", "err\n")


def test_replay_in_a_plain_shell_displays_through_its_publisher(shell, streams):
    TavrinCapturedIO(captured=ITEMS, ipython_shell=shell).show(component_id="cid")
    # A terminal shell's publisher prints the plain text and clears the line.
    assert streams.out().startswith("out\n'shown'\n\033[2K\r") and streams.err() == "err\n"


def test_replay_in_a_kernel_goes_out_with_the_component_id(kernel):
    msgs, reply = kernel.run(
        "from tavrin_core.capture import TavrinCapturedIO\n"
        "from tavrin_core.misc.models import TavrinCapturedModel\n"
        "items = [TavrinCapturedModel(type='stream', name='stderr', text='err\\n'),\n"
        "         TavrinCapturedModel(type='display_data', data={'text/plain': '1'}),\n"
        "         TavrinCapturedModel(type='clear_output', wait=False)]\n"
        "TavrinCapturedIO(captured=items, ipython_shell=get_ipython()).show(component_id='cid')\n"
    )
    assert reply["status"] == "ok", reply
    out = [(m["msg_type"], m["content"]) for m in msgs if m["msg_type"] in ("display_data", "clear_output", "stream")]
    assert out == [
        (
            "display_data",
            {"data": {"application/vnd.jupyter.stderr": "err\n"}, "metadata": {"component_id": "cid"}, "transient": {}},
        ),
        ("display_data", {"data": {"text/plain": "1"}, "metadata": {"component_id": "cid"}, "transient": {}}),
        ("clear_output", {"wait": False}),
    ]
