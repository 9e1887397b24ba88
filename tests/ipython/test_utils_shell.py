import json


def test_outside_a_kernel(run_python):
    out = run_python("""
        import json
        from IPython.core.interactiveshell import InteractiveShell
        from tavrin_core.ipython import get_ipython_shell, is_io_redirected, is_zmq_ipython_shell
        before = get_ipython_shell()
        shell = InteractiveShell.instance()
        print(json.dumps([before is None, get_ipython_shell() is shell, is_io_redirected(),
                          is_zmq_ipython_shell(ipython_shell=shell), is_zmq_ipython_shell(ipython_shell=None)]))
    """)
    assert json.loads(out) == [True, True, False, False, False]
